import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, press_held, type Ctx, type PageTest } from "../lib.ts";

// This computer's daemon views, shown through a stand-in native side that reports a supported,
// running daemon; the simulated daemon answers its local control requests.

type Call = { cmd: string; args: Record<string, unknown> };
type View = "service" | "devices" | "permissions" | "setup" | "general";

async function open_view({ page, app, sim }: Ctx, view: View, status?: Record<string, unknown>) {
  await page.goto(app + "/__harness/local.html");
  await page.waitForFunction(() => !!(window as any).harness);
  const h = <T>(fn: string, ...args: unknown[]) =>
    page.evaluate(([f, a]) => (window as any).harness[f as string](...(a as unknown[])), [fn, args] as const) as Promise<T>;
  const machineId = await h<string>("pair_local", (await sim.control("link")).link, sim.token);
  if (status) await h("set_status", status);
  await h("style");
  await h("show", view);
  const calls = async (cmd: string) => (await h<{ calls: Call[] }>("state")).calls.filter((c) => c.cmd === cmd);
  return { h, machineId, calls };
}

/** Starts a turn on the simulated daemon that keeps running until the agent's hold is lifted. */
async function held_turns(sim: Ctx["sim"], n: number) {
  await sim.control("agent", "PUT", { hold: true, stepMs: 5 });
  for (let i = 0; i < n; i++) {
    await fetch(`${sim.url}/tasks`, {
      method: "POST",
      headers: { Authorization: `Bearer ${sim.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ prompt: `turn ${i}` }),
    });
  }
  await eventually(async () => expect_equal((await (await fetch(`${sim.url}/queue`, { headers: { Authorization: `Bearer ${sim.token}` } })).json()).running.length, n, "running turns"), "turns running");
}

/** The next confirm() of the page: its text, answered with `accept`. */
function next_confirm(page: Page, accept: boolean): Promise<string> {
  return new Promise((resolve) => {
    page.once("dialog", (dialog) => {
      resolve(dialog.message());
      void (accept ? dialog.accept() : dialog.dismiss());
    });
  });
}

/** Reads a QR code on the page with zbarimg, from a screenshot of the element. */
async function read_qr(page: Page): Promise<string> {
  const dir = mkdtempSync(join(tmpdir(), "qel-qr-"));
  try {
    const file = join(dir, "qr.png");
    const qr = page.getByRole("img", { name: "Pairing QR code" });
    writeFileSync(file, await qr.screenshot());
    return execFileSync("zbarimg", ["--quiet", "--raw", "-Sbinary", file], { stdio: ["ignore", "pipe", "ignore"] }).toString("utf8").replace(/\n$/, "");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export const local_daemon_tests: PageTest[] = [
  {
    name: "this computer: the local set-up card installs, starts or connects as the daemon's state asks",
    async run(ctx) {
      const { page } = ctx;
      const cases: { what: string; status: Record<string, unknown>; button: string; folder: boolean; commands: string[] }[] = [
        { what: "installed, not configured", status: { running: false, binary: "/opt/qeld", configured: false }, button: "Start", folder: true, commands: ["local_setup", "local_invite"] },
        { what: "installed and configured", status: { running: false, binary: "/opt/qeld", configured: true }, button: "Start", folder: false, commands: ["local_service", "local_invite"] },
        { what: "running", status: { running: true, binary: "/opt/qeld", configured: true }, button: "Connect", folder: false, commands: ["local_invite"] },
        { what: "not installed", status: { running: false, binary: null, configured: false }, button: "Install and start", folder: true, commands: ["local_install", "local_setup", "local_invite"] },
      ];
      for (const c of cases) {
        await ctx.sim.control("reset");
        const { h } = await open_view(ctx, "setup", { ...c.status, home: "/home/ann/" });
        const button = page.getByRole("button", { name: c.button, exact: true });
        await button.waitFor();
        const field = page.getByLabel("Agents work in");
        expect_equal(await field.count(), c.folder ? 1 : 0, `${c.what}: the work folder field`);
        if (c.folder) expect_equal(await field.inputValue(), "/home/ann/Qel", `${c.what}: the proposed folder`);
        await button.click();
        await page.getByTestId("setup-done").waitFor();
        const { calls } = await h<{ calls: Call[] }>("state");
        const made = calls.filter((x) => x.cmd !== "local_control").map((x) => x.cmd);
        expect_equal(made, c.commands, `${c.what}: the commands`);
        if (c.folder) expect_equal(calls.find((x) => x.cmd === "local_setup")?.args, { workdir: "/home/ann/Qel" }, `${c.what}: the folder sent`);
      }
    },
  },
  {
    name: "this computer: the set-up card holds a relative folder, shows install progress, shows a failure, and shows nothing where unsupported",
    async run(ctx) {
      const { page } = ctx;
      const { h } = await open_view(ctx, "setup", { running: false, binary: null, configured: false });
      const button = page.getByRole("button", { name: "Install and start" });
      const field = page.getByLabel("Agents work in");
      await field.fill("work/Qel");
      expect_true(await button.isDisabled(), "disabled for a folder not beginning with /");
      await field.fill("/srv/agents");
      await h("set_native", { holdInstall: true, failures: { local_setup: "Setting up this computer is not supported on this system yet." } });
      await button.click();
      await page.getByRole("status").filter({ hasText: "Downloading qeld…" }).waitFor();
      expect_equal(await page.getByRole("button", { name: "Cancel" }).count(), 0, "no Cancel while busy");
      await h("release_install");
      await page.getByRole("alert").filter({ hasText: "Setting up this computer is not supported on this system yet." }).waitFor();
      // The install itself went through, so the card now offers to start what is installed.
      await page.getByRole("button", { name: "Start", exact: true }).waitFor();
      expect_equal(await page.getByLabel("Agents work in").inputValue(), "/srv/agents", "the folder kept");

      await open_view(ctx, "setup", { supported: false } as never);
      await page.waitForTimeout(300);
      expect_equal(await page.getByTestId("local-setup").count(), 0, "no card where a local daemon is not supported");
    },
  },
  {
    name: "this computer: stopping qeld while two turns run names them; restart and start follow",
    async run(ctx) {
      const { page, sim } = ctx;
      await held_turns(sim, 2);
      const { calls } = await open_view(ctx, "service");
      await page.getByText("Running · 0.0.0-sim").waitFor();
      const restart = page.getByRole("button", { name: "Restart (stops 2 running tasks)" });
      await restart.waitFor();

      const refused = next_confirm(page, false);
      await page.getByRole("button", { name: "Stop", exact: true }).click();
      expect_equal(await refused, "Stops 2 running tasks. Phones lose access until qeld starts again. Stop qeld?", "the stop confirmation");
      expect_equal((await calls("local_service")).length, 0, "nothing done when declined");

      const restarted = next_confirm(page, true);
      await restart.click();
      expect_equal(await restarted, "Stops 2 running tasks. Restart qeld?", "the restart confirmation");
      await eventually(async () => expect_equal((await calls("local_service")).map((c) => c.args.action), ["restart"], "restart sent"), "restart");

      await sim.control("agent", "PUT", { hold: false });
      const accepted = next_confirm(page, true);
      await page.getByRole("button", { name: "Stop", exact: true }).click();
      await accepted;
      await page.getByText("Stopped", { exact: true }).waitFor();
      await page.getByRole("button", { name: "Start", exact: true }).click();
      await page.getByText("Running · 0.0.0-sim").waitFor();
      expect_equal((await calls("local_service")).map((c) => c.args.action), ["restart", "stop", "start"], "the service actions");
    },
  },
  {
    name: "this computer: without maintenance support the Service tab's Update waits while a turn runs, and goes through once it ends",
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("features", "PUT", { maintenance: false });
      await sim.control("health", "PUT", { version: "1.9.9" });
      await held_turns(sim, 1);
      const { h, calls } = await open_view(ctx, "service", { binary: "/home/ann/.local/bin/qeld" });
      await h("set_native", { latest: "1.10.0" });
      await page.getByRole("button", { name: "Restart (stops 1 running task)" }).waitFor();
      await page.getByRole("button", { name: "Check for updates" }).click();
      await page.getByText("1.10.0 available · 1 task running", { exact: true }).waitFor();
      const update = page.getByRole("button", { name: "Update", exact: true });
      await press_held(page, update, "Update while the turn runs");
      expect_equal(await calls("local_service"), [], "qeld left running");
      // Once the turn has ended the same button updates: qeld stopped, installed and started again.
      await sim.control("agent", "PUT", { hold: false });
      await eventually(
        async () => expect_equal((await (await fetch(`${sim.url}/queue`, { headers: { Authorization: `Bearer ${sim.token}` } })).json()).running.length, 0, "running turns"),
        "the turn ended",
      );
      await h("queue_changed");
      await page.getByText("1.10.0 available", { exact: true }).waitFor();
      await update.click();
      await eventually(async () => {
        const made = (await h<{ calls: Call[] }>("state")).calls.filter((c) => c.cmd === "local_service" || c.cmd === "local_install");
        expect_equal(made.map((c) => [c.cmd, c.args.action ?? null]), [["local_service", "stop"], ["local_install", null], ["local_service", "start"]], "the update's commands");
      }, "the update");
    },
  },
  {
    name: "this computer: the Service tab offers updates only for a daemon it installed, and shows the log",
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("features", "PUT", { maintenance: false });
      await sim.control("health", "PUT", { version: "1.9.9", listen: "192.168.1.20:7777" });
      const { h, calls } = await open_view(ctx, "service", { binary: "/usr/local/bin/qeld" });
      await h("set_native", { latest: "1.10.0", logs: "qeld started\nlistening" });
      await page.getByText("192.168.1.20:7777").waitFor();
      await page.getByRole("button", { name: "Check for updates" }).click();
      await page.getByText("1.10.0 available · Update it the way it was installed (/usr/local/bin/qeld)").waitFor();
      expect_equal(await page.getByRole("button", { name: "Update", exact: true }).count(), 0, "no Update button");

      await open_view(ctx, "service", { binary: "/home/ann/.local/bin/qeld" });
      await h("set_native", { latest: "1.10.0" });
      await page.getByRole("button", { name: "Check for updates" }).click();
      await page.getByText("1.10.0 available", { exact: true }).waitFor();
      await page.getByRole("button", { name: "Update", exact: true }).click();
      await eventually(
        async () => expect_equal((await h<{ calls: Call[] }>("state")).calls.filter((c) => ["local_service", "local_install"].includes(c.cmd)).map((c) => `${c.cmd} ${c.args.action ?? ""}`.trim()), ["local_service stop", "local_install", "local_service start"], "update steps"),
        "the update",
      );
      await page.getByRole("button", { name: "Show log" }).click();
      expect_equal(await page.getByLabel("qeld log").innerText(), "Empty", "an empty log");
      expect_equal((await calls("local_logs")).at(-1)?.args, { lines: 300 }, "300 lines asked");
    },
  },
  {
    name: "this computer: Devices & access: the QR code reads back as the link, a phone pairs and shows up, Done withdraws the code, and a device is removed in two steps",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await open_view(ctx, "devices");
      await page.getByText("This app").waitFor();
      expect_equal(await page.getByRole("button", { name: /^Remove / }).count(), 0, "this app cannot remove itself");

      await page.getByRole("button", { name: "Show code" }).click();
      const link = await page.getByLabel("Pairing link").innerText();
      expect_equal(await read_qr(page), link, "the QR code read by zbarimg");
      const box = await page.getByRole("img", { name: "Pairing QR code" }).boundingBox();
      expect_equal([box?.width, box?.height], [160, 160], "the QR code's size");
      await page.getByText(/^Or paste the link in Qel on another computer\. One use, until \d\d:\d\d\.$/).waitFor();
      expect_true(await page.getByText("Not encrypted: use it on a trusted network").isVisible(), "the plain HTTP warning");

      const invite = new URLSearchParams(new URL(link).hash.slice(1)).get("invite");
      const paired = await (await fetch(`${sim.url}/pair`, { method: "POST", body: JSON.stringify({ invite, name: "Ann's phone" }) })).json();
      await page.getByText("Ann's phone").waitFor({ timeout: 10_000 });

      await page.getByRole("button", { name: "Show code" }).waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Done" }).click();
      await page.getByRole("button", { name: "Show code" }).waitFor();
      await eventually(async () => expect_equal((await sim.control("requests?path=/invitations", "GET")).map((r: any) => r.method), ["DELETE"], "DELETE /invitations"), "the code withdrawn");

      const remove = page.getByRole("button", { name: "Remove Ann's phone" });
      await remove.click();
      await remove.getByText("Remove access").waitFor();
      expect_equal((await sim.control("local", "GET")).revoked, {}, "nothing removed after one click");
      await remove.click();
      await page.getByText("Ann's phone").waitFor({ state: "detached" });
      expect_equal(Object.keys((await sim.control("local", "GET")).revoked), [paired.clientId], "the phone's access removed");
    },
  },
  {
    name: "this computer: the General tab counts the devices that still have access, and Devices & access lists them right after",
    async run(ctx) {
      const { page, sim } = ctx;
      // A phone pairs and loses its access again: the daemon still lists it, marked revoked.
      const { link } = await sim.control("link");
      const invite = new URLSearchParams(new URL(link).hash.slice(1)).get("invite");
      const phone = await (await fetch(`${sim.url}/pair`, { method: "POST", body: JSON.stringify({ invite, name: "Ann's phone" }) })).json();
      await fetch(`${sim.url}/clients/${phone.clientId}/revoke`, { method: "POST", headers: { Authorization: `Bearer ${sim.token}` } });
      expect_equal(Object.keys((await sim.control("local", "GET")).revoked), [phone.clientId], "the phone revoked");

      // Both tabs read the same query: General first, then Devices & access while its answer is fresh.
      const { h } = await open_view(ctx, "general");
      await page.getByText("1 paired", { exact: true }).waitFor();
      await h("show", "devices");
      await page.getByText("This app").waitFor();
      expect_equal(await page.getByText("Ann's phone").count(), 0, "the revoked phone is not listed");
    },
  },
  {
    name: "this computer: a permission asked for waits for the running turn, then qeld restarts by itself",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await held_turns(sim, 1);
      const { h, calls } = await open_view(ctx, "permissions");
      const row = page.locator('[data-permission="accessibility"]');
      await row.getByText("qeld is not allowed to control this Mac").waitFor();
      await page.getByText("3 of 4 allowed").waitFor();
      await row.getByRole("button", { name: "Allow…" }).click();
      await row.getByText("Allowed · qeld restarts to use it when 1 task finishes").waitFor({ timeout: 10_000 });
      expect_equal((await calls("local_open_settings")).map((c) => c.args.url), ["x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"], "System Settings opened");
      expect_equal((await calls("local_service")).length, 0, "no restart while a turn runs");

      await sim.control("agent", "PUT", { hold: false });
      await page.getByText("qeld restarted to use Accessibility").waitFor({ timeout: 20_000 });
      expect_equal((await calls("local_service")).map((c) => c.args.action), ["restart"], "one restart");
      await page.getByText("All 4 allowed").waitFor({ timeout: 10_000 });

      // A failed request opens System Settings too, and a missing permission asked for explains itself.
      await sim.control("local", "PUT", { askResult: "fail", permissions: [{ name: "files", label: "Desktop, Documents and Downloads folders", state: "missing", required: false, detail: "Not allowed", settings: "x-apple.systempreferences:files" }, { name: "screenRecording", label: "Screen & System Audio Recording", state: "missing", required: true, detail: "Not allowed", settings: "x-apple.systempreferences:screen" }] });
      await h("show", "permissions");
      await page.locator('[data-permission="files"]').getByRole("button", { name: "Allow…" }).first().click();
      await page.locator('[data-permission="screenRecording"]').first().getByRole("button", { name: "Allow…" }).click();
      await page.getByText("Not allowed. Not in the list? Click + in System Settings and choose qeld, then switch it on.").first().waitFor();
      expect_true(await page.getByRole("button", { name: "Show qeld in Finder" }).first().isVisible(), "the Finder link");
      // The text shows after the first request failed; the second may still be on its way.
      await eventually(async () => expect_equal((await calls("local_open_settings")).slice(1).map((c) => c.args.url), ["x-apple.systempreferences:files", "x-apple.systempreferences:screen"], "System Settings for both"), "System Settings for both");
    },
  },
];
