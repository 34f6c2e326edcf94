import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, seed_app_state, as_desktop_app, type Ctx, type PageTest } from "../lib.ts";

const EMULATED = {
  busId: "emulated-1",
  name: "Qel USB/IP loopback (emulated)",
  manufacturer: "Qel",
  vendorId: 4617,
  productId: 1,
  serialNumber: "0001",
  unavailable: null,
  shared: false,
};
const device = (busId: string, name: string, unavailable: string | null = null) => ({
  ...EMULATED, busId, name, manufacturer: null, vendorId: 0x2e8a, productId: 0x000a, serialNumber: null, unavailable,
});

/** Pairs "Lab" with the simulated daemon and shows its USB dialog with the stand-in native side. */
async function open_dialog({ page, app, sim }: Ctx, devices: unknown[] = []) {
  await page.goto(app + "/__harness/usb.html");
  await page.waitForFunction(() => !!(window as any).harness);
  const h = <T>(fn: string, ...args: unknown[]) =>
    page.evaluate(([f, a]) => (window as any).harness[f as string](...(a as unknown[])), [fn, args] as const) as Promise<T>;
  const machineId = await h<string>("pair", (await sim.control("link")).link);
  await h("set_native", { devices });
  await h("show");
  await page.getByRole("dialog", { name: "USB devices" }).waitFor();
  return { h, machineId, dialog: page.getByRole("dialog") };
}

/** Runs a command of the palette by its exact name. */
async function run_command(page: Page, name: string) {
  await page.keyboard.press("Control+k");
  const palette = page.getByRole("dialog", { name: "Search or ask an agent" });
  await palette.getByRole("textbox", { name: "Search or ask an agent" }).fill(name);
  await palette.getByRole("option", { name, exact: true }).click();
  await palette.waitFor({ state: "detached" });
}

/** The USB dialog, opened from the palette as a user without the header's button would. */
async function palette_usb(page: Page) {
  await run_command(page, "Share a USB device");
  const dialog = page.getByRole("dialog", { name: "USB devices" });
  await dialog.waitFor();
  return dialog;
}

/** The header's USB button by its name: what it offers, or how many devices are lent. */
const USB_BUTTON = /^(Share a USB device|\d+ USB devices? shared)$/;

const text_of = (page: Page, selector: string) => page.locator(selector).innerText();
const usb = (sim: Ctx["sim"]) => sim.control("usb", "GET");

export const usb_tests: PageTest[] = [
  {
    name: "the USB dialog in the browser preview asks the computer but offers no sharing",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await pair_in_preview(context, page, app, sim);
      const dialog = await palette_usb(page);
      await dialog.getByText("qeld-sim is ready to use shared devices.").waitFor();
      expect_true(
        await dialog.getByText("Share a device plugged into this computer with qeld-sim. Its tools and drivers then use it as if it were plugged in there.").isVisible(),
        "the description",
      );
      expect_true(await dialog.getByText("Sharing USB devices needs the Qel desktop app.").isVisible(), "the desktop-app note");
      expect_equal(await dialog.getByText("On this computer").count(), 0, "no device list");
      expect_true(
        await dialog.getByText("While shared, only qeld-sim can use the device. Quitting Qel or losing the connection unplugs it there.").isVisible(),
        "the footer",
      );
      const asked = (await sim.control("requests?path=/usb", "GET")) as any[];
      expect_true(asked.length >= 1 && asked.every((r) => r.method === "GET" && r.authorization?.startsWith("Bearer ")), "GET /usb with the token");
      // The computer's Health, which offers USB, is in by now: the header still has no USB button.
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "New chat", exact: true }).first().waitFor();
      expect_equal(await page.getByRole("button", { name: USB_BUTTON }).count(), 0, "no USB button in the preview");
    },
  },
  {
    name: "the USB dialog does not ask a computer without USB redirection",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await sim.control("health", "PUT", { features: ["events"] });
      await pair_in_preview(context, page, app, sim);
      const dialog = await palette_usb(page);
      await dialog.getByText("Sharing USB devices needs the Qel desktop app.").waitFor();
      await eventually(async () => expect_true((await sim.control("requests?path=/health", "GET")).length > 0, "Health read"), "Health");
      // The event stream opens on the same Health answer that would start the importer query.
      await eventually(async () => expect_true((await sim.control("requests?path=/events", "GET")).length > 0, "event stream asked"), "Health taken in");
      expect_equal(await page.getByText("is ready to use shared devices").count(), 0, "no importer notice without the feature");
      expect_equal((await sim.control("requests?path=/usb", "GET")).length, 0, "GET /usb without the feature");
    },
  },
  {
    name: "the palette's Share a USB device opens the dialog from the Needs you view, inside the desktop app",
    async run({ page, app, sim }) {
      await as_desktop_app(page, sim.token, `usb_devices: () => [${JSON.stringify(EMULATED)}],`);
      await seed_app_state(page, {
        machines: [{ id: "m1", name: "qeld-sim", addresses: [{ id: "a1", url: sim.url }] }],
        activeMachineId: "m1",
      });
      await page.goto(app + "/");
      await page.getByRole("textbox", { name: "Task prompt" }).waitFor();
      await run_command(page, "Needs you");
      await page.locator('main[data-view="needs"]').waitFor();
      const dialog = await palette_usb(page);
      await dialog.locator('li[data-bus-id="emulated-1"]').getByText("Qel USB/IP loopback (emulated)").waitFor();
      await dialog.getByText("qeld-sim is ready to use shared devices.").waitFor();
      expect_equal(await dialog.getByText("Sharing USB devices needs the Qel desktop app.").count(), 0, "no desktop-app note in the app");
      expect_equal(await page.locator("main").getAttribute("data-view"), "needs", "the Needs you view stays");
    },
  },
  {
    name: "an importer that is not ready explains itself and holds every Share button; devices list in locale order",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await sim.control("usb", "PUT", { importer: { ready: false, detail: "The usbip tools are missing: run `sudo apt install usbip`" } });
      const devices = [device("1-2", "Zeta probe"), device("1-3", "alpha board"), device("1-4", "Émile's key"), device("1-5", "Keyboard", "Used by this computer's own input")];
      const { h, dialog } = await open_dialog(ctx, devices);
      await dialog.getByText("Lab can't use shared USB devices yet: The usbip tools are missing.").waitFor();
      expect_true(await dialog.getByText("Run this once on Lab:").isVisible(), "the run line");
      expect_equal(await dialog.locator("code").innerText(), "sudo apt install usbip", "the command");
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app });
      await dialog.getByRole("button", { name: "Copy command" }).click();
      await eventually(async () => expect_equal(await page.evaluate(() => navigator.clipboard.readText()), "sudo apt install usbip", "copied"), "the copied command");

      const rows = dialog.locator("li[data-bus-id]");
      await eventually(async () => expect_equal(await rows.count(), 3, "shareable rows"), "the device list");
      expect_equal(await rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-bus-id"))), ["1-3", "1-4", "1-2"], "locale order");
      expect_equal(await rows.first().innerText().then((t) => t.split("\n").slice(0, 2)), ["alpha board", "2e8a:000a"], "name and label");
      for (const button of await dialog.getByRole("button", { name: "Share" }).all()) expect_true(await button.isDisabled(), "Share disabled");
      await dialog.getByRole("button", { name: "Share" }).first().hover({ force: true });
      await page.getByRole("tooltip").getByText("the computer cannot import USB devices yet").waitFor();
      const held = dialog.locator("details");
      expect_equal(await held.locator("summary").innerText(), "1 that can't be shared from this computer", "held summary");
      expect_true(!(await held.locator("li").isVisible()), "held devices collapsed");
      await held.locator("summary").click();
      expect_equal(await held.locator("li").innerText(), "Keyboard Used by this computer's own input", "held row");

      // The list follows the native side every 2 s: a failure, then nothing, then only held devices.
      await h("set_native", { listError: "Could not list USB devices: LIBUSB_ERROR_IO" });
      await dialog.getByText("Could not list USB devices: LIBUSB_ERROR_IO").waitFor();
      await h("set_native", { listError: null, devices: [] });
      await dialog.getByText("No USB devices are plugged into this computer.").waitFor();
      await h("set_native", { devices: [devices[3]] });
      await dialog.getByText("No device here can be shared from this computer.").waitFor();

      await sim.control("usb", "PUT", { importer: { ready: false, detail: "vhci-hcd is not loaded" } });
      await page.reload();
      const again = await open_dialog(ctx, []);
      await again.dialog.getByText("Lab can't use shared USB devices yet: vhci-hcd is not loaded.").waitFor();
      expect_equal(await again.dialog.getByText("Run this once on").count(), 0, "no command without backticks");
    },
  },
  {
    name: "sharing a device follows its events to Shared, and a busy stop asks before detaching by force",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, sim } = ctx;
      const { h, machineId, dialog } = await open_dialog(ctx, [EMULATED]);
      await dialog.getByText("Lab is ready to use shared devices.").waitFor();
      await dialog.getByRole("button", { name: "Share" }).click();

      const session = await eventually(async () => {
        const [s] = (await usb(sim)).sessions;
        expect_true(s, "a session on the daemon");
        return s;
      }, "the share session");
      expect_equal([session.busId, session.name, session.vendorId, session.productId, session.serialNumber],
        ["emulated-1", "Qel USB/IP loopback (emulated)", 4617, 1, "0001"], "the session's device");
      const row = dialog.locator(`li[data-session-id="${session.id}"]`);
      await eventually(async () => {
        const { calls } = await h<any>("state");
        expect_equal(calls, [{ cmd: "usb_share", args: { addressId: machineId, baseUrl: sim.url, sessionId: session.id, busId: "emulated-1" } }], "usb_share");
      }, "the native share");
      expect_equal(await text_of(page, `li[data-session-id="${session.id}"] [data-share-status]`), "Connecting…", "connecting");

      await h("emit", { sessionId: session.id, state: "connected", reason: null, localBusId: "3-1" });
      await row.getByText("Shared · 3-1 on the computer").waitFor();
      await dialog.locator('li[data-bus-id="emulated-1"]').getByText("Shared", { exact: true }).waitFor();

      await sim.control("usb", "PUT", { busy: "The device is mounted at /media/lab/PICO" });
      await row.getByRole("button", { name: "Stop sharing" }).click();
      await row.getByText("The device is mounted at /media/lab/PICO. Unmount it on the computer, or detach it anyway: writes not yet saved there can be lost.").waitFor();
      expect_equal(await text_of(page, `li[data-session-id="${session.id}"] [data-share-status]`), "Shared · 3-1 on the computer", "state kept");
      expect_equal((await usb(sim)).sessions[0].released, null, "still lent");

      // The forced release is held by the daemon for a while: meanwhile the row cannot send another.
      await sim.control("delay", "POST", { path: `/usb/sessions/${session.id}`, ms: 5000 });
      await row.getByRole("button", { name: "Detach anyway" }).click();
      await row.getByText("Stopping…").waitFor();
      expect_true(await row.getByRole("button", { name: "Detach anyway" }).isDisabled(), "Detach anyway held while stopping");
      // The note goes once the daemon has let the device go, which may be after "Stopping…" shows.
      await eventually(async () => expect_equal(await row.locator("[data-busy]").count(), 0, "the busy note goes"), "the busy note goes");
      expect_equal((await usb(sim)).sessions[0].released, { force: true }, "forced DELETE");
      const forced = (await sim.control(`requests?path=/usb/sessions/${session.id}`, "GET")) as any[];
      expect_equal(forced.map((r) => [r.method, r.query]), [["DELETE", {}], ["DELETE", { force: "true" }]], "the two DELETEs");
      // The tunnel closes a few seconds after the daemon let the device go.
      await eventually(async () => expect_equal((await h<any>("state")).calls.at(-1), { cmd: "usb_stop", args: { sessionId: session.id } }, "usb_stop"), "usb_stop", 15_000);

      await h("emit", { sessionId: session.id, state: "disconnected", reason: "released", localBusId: null });
      await row.getByText("Stopped", { exact: true }).waitFor();
      await row.getByRole("button", { name: "Dismiss" }).click();
      await eventually(async () => expect_equal(await dialog.getByText("Shared now").count(), 0, "no share rows"), "dismissed");
    },
  },
  {
    name: "a share that ends after a busy refusal drops the busy note and can be dismissed",
    async run(ctx) {
      const { page, sim } = ctx;
      const { h, dialog } = await open_dialog(ctx, [EMULATED]);
      await dialog.getByText("Lab is ready to use shared devices.").waitFor();
      await dialog.getByRole("button", { name: "Share" }).click();
      const session = await eventually(async () => {
        const [s] = (await usb(sim)).sessions;
        expect_true(s, "a session on the daemon");
        return s;
      }, "the share session");
      const row = dialog.locator(`li[data-session-id="${session.id}"]`);
      await h("emit", { sessionId: session.id, state: "connected", reason: null, localBusId: "3-1" });
      await row.getByText("Shared · 3-1 on the computer").waitFor();
      await sim.control("usb", "PUT", { busy: "The device is mounted at /media/lab/PICO" });
      await row.getByRole("button", { name: "Stop sharing" }).click();
      await row.locator("[data-busy]").waitFor();

      // The device is pulled out over there: the share ends, and there is nothing left to detach.
      await h("emit", { sessionId: session.id, state: "failed", reason: "The device was unplugged.", localBusId: null });
      await row.getByText("Failed: The device was unplugged.").waitFor();
      expect_equal(await row.locator("[data-busy]").count(), 0, "no busy note on an ended share");
      expect_equal(await row.getByRole("button", { name: "Detach anyway" }).count(), 0, "no Detach anyway");
      await row.getByRole("button", { name: "Dismiss" }).click();
      await eventually(async () => expect_equal(await dialog.getByText("Shared now").count(), 0, "no share rows"), "dismissed");
      const deletes = (await sim.control(`requests?path=/usb/sessions/${session.id}`, "GET")) as any[];
      expect_equal(deletes.length, 1, "only the refused DELETE");
      expect_equal(await page.getByRole("button", { name: "Share" }).isEnabled(), true, "the device can be shared again");
    },
  },
  {
    name: "a refused session shows the dialog's error, a refused tunnel fails the row, and another computer's share is named",
    async run(ctx) {
      const { sim } = ctx;
      const { h, dialog } = await open_dialog(ctx, [EMULATED]);
      await dialog.getByText("Lab is ready to use shared devices.").waitFor();

      await sim.control("respond", "POST", { path: "/usb/sessions", status: 409, body: { error: "Lab is busy attaching another device", code: "usb_busy" } });
      await dialog.getByRole("button", { name: "Share" }).click();
      await dialog.getByRole("alert").getByText("Lab is busy attaching another device").waitFor();
      expect_equal(await dialog.getByText("Shared now").count(), 0, "no row");

      await h("set_native", { shareError: "This machine needs pairing again." });
      await dialog.getByRole("button", { name: "Share" }).click();
      await dialog.getByText("Failed: This machine needs pairing again.").waitFor();
      expect_equal(await dialog.getByRole("alert").count(), 0, "the error line is cleared");
      await eventually(async () => expect_equal((await usb(sim)).sessions[0]?.released, { force: false }, "released"), "the session deleted");

      // The same device again: the failed row gives way to the new share.
      await h("set_native", { shareError: null });
      await dialog.getByRole("button", { name: "Share" }).click();
      await eventually(async () => expect_equal((await usb(sim)).sessions.length, 2, "sessions"), "the second session");
      const second = (await usb(sim)).sessions[1].id;
      await eventually(async () => {
        const { shares } = await h<any>("state");
        expect_equal(shares.map((s: any) => [s.sessionId, s.state]), [[second, "connecting"]], "only the new row");
      }, "the replaced row");
      await h("emit", { sessionId: second, state: "failed", reason: "Could not open the USB tunnel: IO error: Connection refused", localBusId: null });
      await dialog.getByText("Failed: Could not open the USB tunnel: IO error: Connection refused").waitFor();
      expect_true((await h<any>("state")).lines.includes(`error USB share ${second}: Could not open the USB tunnel: IO error: Connection refused`), "logged");

      // A share of the device with another computer names that computer, or not when it is gone.
      const desk = await h<string>("add_machine", "Desk");
      await h("share_elsewhere", desk, sim.url, EMULATED);
      const deviceRow = dialog.locator('li[data-bus-id="emulated-1"]');
      await deviceRow.getByText("Shared with Desk").waitFor();
      await h("remove_machine", desk);
      await deviceRow.getByText("Shared with another computer").waitFor();
    },
  },
];
