import { spawn } from "node:child_process";
import { createServer } from "node:net";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { stop, top, type PageTest } from "../lib.ts";

// The browser preview as a developer runs it (`npm run dev`): React's development mode, which runs
// every effect twice on mount.

async function free_port(): Promise<number> {
  const server = createServer();
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
  const { port } = server.address() as AddressInfo;
  await new Promise((r) => server.close(r));
  return port;
}

/** Starts the development server; resolves with its origin once it answers. */
async function start_dev_server(): Promise<{ url: string; close: () => Promise<void> }> {
  const port = await free_port();
  const ui = join(top, "ui");
  const child = spawn(join(ui, "node_modules/.bin/vite"), ["--port", String(port), "--strictPort", "--clearScreen", "false"], {
    cwd: ui,
    stdio: ["ignore", "ignore", "inherit"],
  });
  const url = `http://127.0.0.1:${port}`;
  // A busy machine can take a while to start it and prepare its dependencies.
  const end = Date.now() + 90_000;
  for (;;) {
    try {
      if ((await fetch(url + "/")).ok) break;
    } catch {}
    if (Date.now() > end || child.exitCode !== null) {
      await stop(child);
      throw new Error("the development server did not start");
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return { url, close: () => stop(child) };
}

export const dev_preview_tests: PageTest[] = [
  {
    name: "development preview: a pairing link on the clipboard skips the link step when the dialog opens",
    timeoutMs: 150_000,
    async run({ context, page, sim }) {
      const dev = await start_dev_server();
      try {
        await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: dev.url });
        await page.goto(dev.url + "/", { timeout: 80_000 });
        await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor({ timeout: 60_000 });
        const { link } = await sim.control("link");
        await page.evaluate((t) => navigator.clipboard.writeText(t), link);
        await page.getByRole("main").getByRole("button", { name: "Add a computer" }).click();
        await page.getByRole("dialog").getByRole("heading", { name: "Pair with this computer?", exact: true }).waitFor({ timeout: 10_000 });
      } finally {
        await dev.close();
      }
    },
  },
];
