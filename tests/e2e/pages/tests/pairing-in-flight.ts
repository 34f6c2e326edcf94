import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import type { Page } from "playwright-core";
import { eventually, expect_true, type PageTest } from "../lib.ts";

// A daemon whose POST /pair answers only when the test says so, so that the user can act while a
// pairing is in flight.
async function held_daemon() {
  const waiting: ServerResponse[] = [];
  let arrived = 0;
  const server = createServer((req: IncomingMessage, res: ServerResponse) => {
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Headers", "*");
    res.setHeader("Access-Control-Allow-Methods", "*");
    if (req.method === "OPTIONS") return void res.writeHead(204).end();
    if (req.url === "/pair" && req.method === "POST") {
      arrived++;
      waiting.push(res);
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    origin,
    link: `${origin}/pair#v=1&serverId=srv-held&invite=inv`,
    arrived: () => arrived,
    answer(status: number, body: unknown) {
      const res = waiting.shift()!;
      res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(body));
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

const dialog = (page: Page) => page.getByRole("dialog");

export const pairing_in_flight_tests: PageTest[] = [
  {
    name: "a pairing that fails while the confirm step is left shows its failure in the dialog",
    async run({ page, context, app }) {
      const daemon = await held_daemon();
      try {
        await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app });
        await page.goto(app + "/");
        await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
        await page.evaluate((t) => navigator.clipboard.writeText(t), daemon.link);
        await page.getByRole("main").getByRole("button", { name: "Add a computer" }).click();
        await dialog(page).getByRole("heading", { name: "Pair with this computer?" }).waitFor();
        await dialog(page).getByRole("button", { name: "Pair", exact: true }).click();
        await eventually(async () => expect_true(daemon.arrived() === 1, "pair request"), "pair request");
        // Leaving the step while the pairing runs (where the step lets the user leave).
        await dialog(page).getByRole("button", { name: "Back", exact: true }).click({ force: true });
        daemon.answer(401, { error: "bad invite" });
        await dialog(page)
          .getByRole("alert")
          .filter({ hasText: "This pairing link is invalid, expired or already used." })
          .waitFor();
      } finally {
        await daemon.close();
      }
    },
  },
];
