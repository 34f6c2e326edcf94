import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, shell_double_commands, stored_app_state, type PageTest } from "../lib.ts";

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

/**
 * The desktop shell with a daemon running on this computer (the simulated one). Token writes wait
 * until the test releases them, and after that go through at once; invitations are counted.
 */
async function with_held_local_daemon(page: Page, token: string, simUrl: string): Promise<void> {
  await page.addInitScript(`(() => {
    const base = ${shell_double_commands(token)};
    const held = [];
    let released = false;
    let invites = 0;
    window.__heldSets = () => held.length;
    window.__invites = () => invites;
    window.__releaseSets = () => { released = true; while (held.length) held.shift()(); };
    const own = {
      ...base,
      secret_set: (a) => released ? base.secret_set(a) : new Promise((resolve) => held.push(() => { base.secret_set(a); resolve(null); })),
      local_status: () => ({ supported: true, running: true, binary: "/opt/qeld", configured: true, home: "/home/ann/", health: null }),
      local_invite: async () => {
        invites++;
        return { url: (await (await fetch(${JSON.stringify(simUrl)} + "/__sim/link", { method: "POST" })).json()).link };
      },
    };
    window.__QEL__ = {
      async invoke(cmd, args) {
        if (own[cmd]) return own[cmd](args);
        throw "unknown command " + cmd;
      },
      transformCallback: () => 1,
    };
  })();`);
}

const page_value = <T>(page: Page, name: string) => page.evaluate((n) => (window as any)[n]() as T, name);

export const pairing_in_flight_tests: PageTest[] = [
  {
    name: "a pairing in flight keeps the dialog on its confirm step, where its failure shows",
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
        // Neither way back to the link step works while the pairing runs.
        for (const name of ["Back", "Back to the link"]) {
          const back = dialog(page).getByRole("button", { name, exact: true });
          expect_true(await back.isDisabled(), `${name} disabled`);
          await back.click({ force: true });
        }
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
  {
    name: "a pairing still running when the dialog is closed neither closes nor selects in a later opening, and its failure is logged",
    async run({ page, context, app, sim }) {
      const daemon = await held_daemon();
      try {
        await pair_in_preview(context, page, app, sim);
        const selected = (await stored_app_state(page)).state.activeMachineId;
        const sidebar = page.getByRole("complementary", { name: "Sidebar" });
        const start_and_close = async () => {
          await page.evaluate((t) => navigator.clipboard.writeText(t), daemon.link);
          await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }).click();
          await dialog(page).getByRole("heading", { name: "Pair with this computer?" }).waitFor();
          const before = daemon.arrived();
          await dialog(page).getByRole("button", { name: "Pair", exact: true }).click();
          await eventually(async () => expect_equal(daemon.arrived(), before + 1, "pair requests"), "pair request");
          await page.keyboard.press("Escape");
          await dialog(page).waitFor({ state: "detached" });
        };

        // A failure after the dialog was closed goes to the log.
        await start_and_close();
        daemon.answer(401, { error: "bad invite" });
        await sidebar.getByRole("button", { name: /^Settings/ }).click();
        await dialog(page).getByRole("button", { name: "Open the app log" }).click();
        await dialog(page)
          .getByRole("log", { name: "App log" })
          .getByText(`pairing with ${daemon.origin} failed: This pairing link is invalid, expired or already used.`)
          .waitFor();
        await page.keyboard.press("Escape");
        await dialog(page).waitFor({ state: "detached" });

        // A success after it was closed adds the computer but leaves the next opening and the selection alone.
        await start_and_close();
        await page.evaluate(() => navigator.clipboard.writeText(""));
        await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }).click();
        await dialog(page).getByRole("heading", { name: "Add a computer" }).waitFor();
        daemon.answer(200, { token: "tok-held", clientId: "c-held", serverId: "srv-held", computerName: "Held" });
        // The name comes from the daemon's answer just before the pairing would finish its opening.
        await eventually(async () => {
          const names = (await stored_app_state(page)).state.machines.map((m: any) => m.name);
          expect_true(names.includes("Held"), `computers ${JSON.stringify(names)}`);
        }, "the late pairing stored");
        expect_equal(await dialog(page).getByRole("heading", { name: "Add a computer" }).count(), 1, "the later opening stays on its step");
        expect_equal((await stored_app_state(page)).state.activeMachineId, selected, "selected computer");
        expect_equal(await page.getByText("Held is ready").count(), 0, "success toasts");
      } finally {
        await daemon.close();
      }
    },
  },
  {
    name: "starting with this computer while the automatic connection pairs it joins that pairing: one computer, one device on the daemon",
    async run({ page, app, sim }) {
      await with_held_local_daemon(page, sim.token, sim.url);
      await page.goto(app + "/");
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      await eventually(async () => expect_equal(await page_value<number>(page, "__heldSets"), 1, "token writes held"), "the automatic connection storing its token");
      const start = page.getByRole("main").getByRole("button", { name: "Start with this computer" });
      await start.click();
      // The click asks for its invitation at once, in the same turn that shows the button busy.
      await eventually(async () => expect_true(await start.isDisabled(), "Start busy"), "Start busy");
      expect_equal(await page_value<number>(page, "__invites"), 1, "invitations asked for");
      await page.evaluate(() => (window as any).__releaseSets());
      await page.locator('main[data-view="chat"]').waitFor();
      await eventually(async () => {
        const machines = (await stored_app_state(page)).state.machines;
        expect_equal(machines.map((m: any) => [m.name, m.local === true]), [["This computer", true]], "computers");
      }, "one computer");
      expect_equal((await sim.control("clients", "GET")).length, 1, "devices paired on the daemon");
      expect_equal(await page_value<number>(page, "__invites"), 1, "invitations asked for");
    },
  },
];
