// Lending the emulated USB device to the simulated computer from the USB dialog of the shipped
// program: the simulated daemon imports it over the real tunnel, reads its descriptor and checks
// the bulk loopback, and stopping detaches it there before the tunnel closes. A device still in
// use there is only detached when the user asks for it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startApp, pageReady, freshHome, waitFor, invoke } from "./lib/harness.mjs";
import { startSim } from "./lib/services.mjs";

const ENTER = "\uE007";
const EMULATED = "Qel USB/IP loopback (emulated)";
const LOOPBACK = {
  ok: true,
  device: { busId: "emulated-1", vendorId: 4617, productId: 1 },
  descriptor: { vendorId: 4617, productId: 1 },
  echoed: [1, 512, 4096, 65536],
};

let app, home, sim;
before(async () => {
  home = freshHome();
  // No session bus: the token goes into the encrypted credential file in the fresh home.
  const noBus = `unix:path=${join(home.root, "no-bus-here")}`;
  sim = await startSim();
  app = await startApp({ env: { ...home.env, DBUS_SESSION_BUS_ADDRESS: noBus, QEL_USB_EMULATED: "1" } });
  await pageReady(app);
});
after(async () => {
  await app?.close();
  await sim?.stop();
  home?.remove();
});

// What the page shows of USB: the top bar's button, the dialog's share rows and its device row.
const shown = () =>
  app.script(`
    const button = document.querySelector('[role="banner"] button[data-usb-shares]');
    const dialog = document.querySelector('[role="dialog"]');
    const device = dialog?.querySelector('li[data-bus-id="emulated-1"]');
    return {
      button: button ? button.getAttribute("aria-label") : null,
      dot: !!button?.querySelector("[data-usb-dot]"),
      dialog: dialog ? dialog.querySelector("h2")?.textContent ?? "" : null,
      dialogText: dialog ? dialog.textContent : "",
      shares: dialog ? [...dialog.querySelectorAll("li[data-session-id]")].map((li) => ({
        id: li.getAttribute("data-session-id"),
        status: li.querySelector("[data-share-status]").textContent,
        buttons: [...li.querySelectorAll("button")].map((b) => b.getAttribute("aria-label") ?? b.textContent.trim()),
      })) : [],
      device: device ? { text: device.textContent, share: [...device.querySelectorAll("button")].some((b) => b.textContent.trim() === "Share" && !b.disabled) } : null,
    };`);

const until = (what, check, timeoutMs = 60000) =>
  waitFor(what, async () => {
    const s = await shown().catch(() => null);
    return s && check(s) && s;
  }, timeoutMs);

const sessions = async () => (await sim.control("usb", "GET")).sessions;
const shareRow = (id) => `//li[@data-session-id='${id}']`;

async function shareFromDialog() {
  await until("the emulated device, free to share", (s) => s.device?.share);
  const before = (await sessions()).length;
  await app.click("//li[@data-bus-id='emulated-1']//button[normalize-space()='Share']");
  const [session] = await waitFor("the share session", async () => {
    const all = await sessions();
    return all.length > before && all.slice(before);
  });
  return session;
}

test("the emulated device is lent from the USB dialog, checked by the computer, and taken back", async () => {
  // Pair through the window.
  await until("the welcome view", (s) => s.dialog === null);
  await app.click("//main//button[normalize-space()='Add a computer']");
  await until("the link step", (s) => s.dialog === "Add a computer");
  await app.type("#pairing-link", (await sim.control("link")).link + ENTER);
  await until("the confirm step", (s) => s.dialog === "Pair with this computer?");
  await app.click("//div[@role='dialog']//button[normalize-space()='Pair']");
  const paired = await until("the USB button of the paired computer", (s) => s.dialog === null && s.button !== null);
  assert.deepEqual([paired.button, paired.dot], ["Share a USB device", false]);

  await app.click("//button[@data-usb-shares]");
  const opened = await until("the dialog, the importer ready", (s) =>
    s.dialog === "USB devices" && s.dialogText.includes("qeld-sim is ready to use shared devices."));
  assert.match(opened.dialogText, /Share a device plugged into this computer with qeld-sim\./);

  // Share, then stop: the daemon releases the device and Qel closes the tunnel after it.
  const first = await shareFromDialog();
  assert.deepEqual([first.busId, first.name, first.vendorId, first.productId, first.serialNumber], ["emulated-1", EMULATED, 4617, 1, "0001"]);
  const connected = await until("the share connected", (s) => s.shares.some((r) => r.status === "Shared · 3-1 on the computer"));
  assert.deepEqual(connected.shares, [{ id: first.id, status: "Shared · 3-1 on the computer", buttons: ["Stop sharing"] }]);
  assert.deepEqual([connected.button, connected.dot], ["1 USB device shared", true]);
  let [lent] = await sessions();
  assert.deepEqual(lent.loopback, LOOPBACK, "the computer imported the device and its loopback echoed every byte");
  assert.equal(lent.localBusId, "3-1");
  await until("the device row shared", (s) => s.device && !s.device.share && s.device.text.includes("Shared"));

  await app.click(`${shareRow(first.id)}//button[normalize-space()='Stop sharing']`);
  const stopped = await until("the share stopped", (s) => s.shares[0]?.status === "Stopped" && s.button === "Share a USB device" && !s.dot, 60000);
  assert.deepEqual(stopped.shares[0].buttons, ["Dismiss"]);
  await waitFor("the tunnel closed by Qel", async () => {
    const [s] = await sessions();
    return s.tunnel === "closed" && s;
  });
  [lent] = await sessions();
  assert.deepEqual([lent.released, lent.closedBy], [{ force: false }, "qel"]);
  const listed = await invoke(app, "usb_devices");
  assert.equal(listed.value.at(-1).shared, false);

  // Again, with the device busy over there: the stop is refused until the user forces it.
  const second = await shareFromDialog();
  await until("the second share connected, the old row replaced", (s) =>
    s.shares.length === 1 && s.shares[0].id === second.id && s.shares[0].status === "Shared · 3-2 on the computer");
  await sim.control("usb", "PUT", { busy: true });
  await app.click(`${shareRow(second.id)}//button[normalize-space()='Stop sharing']`);
  const asked = await until("the busy warning", (s) => s.shares[0]?.buttons.includes("Detach anyway"));
  assert.match(asked.dialogText, /The device is in use on this computer\. Unmount it on the computer, or detach it anyway: writes not yet saved there can be lost\./);
  assert.equal(asked.shares[0].status, "Shared · 3-2 on the computer");
  assert.equal((await sessions())[1].released, null, "not detached yet");

  await app.click(`${shareRow(second.id)}//button[normalize-space()='Detach anyway']`);
  await until("the forced share stopped", (s) => s.shares[0]?.status === "Stopped" && s.button === "Share a USB device" && !s.dot, 60000);
  await waitFor("the second tunnel closed by Qel", async () => (await sessions())[1].tunnel === "closed");
  const forced = (await sessions())[1];
  assert.deepEqual([forced.released, forced.closedBy, forced.loopback.ok], [{ force: true }, "qel", true]);
});

test("a computer that cannot take USB devices has no USB button", async () => {
  await app.click("//div[@role='dialog']//button[@aria-label='Close']");
  await until("the dialog closed, the button there", (s) => s.dialog === null && s.button === "Share a USB device");
  await sim.control("features", "PUT", { usbRedirection: false });
  // Health is read again at once rather than at the next poll.
  await app.click("//button[@data-computer-status]");
  await app.click("//div[@role='dialog']//button[normalize-space()='Check again']");
  await until("the USB button gone", (s) => s.button === null);
});
