// Lending the emulated USB device from the shipped program: the page starts the share through
// its bridge, the test daemon plays the USB/IP client through the tunnel, its state messages
// come back as "usb-share" events, and stopping ends the share as "disconnected".
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { join } from "node:path";
import { startApp, pageReady, invoke, freshHome, waitFor } from "./lib/harness.mjs";
import { startUsbDaemon } from "./lib/usb_daemon.mjs";

const emulatedRow = (shared) => ({
  busId: "emulated-1",
  name: "Qel USB/IP loopback (emulated)",
  manufacturer: "Qel",
  vendorId: 4617,
  productId: 1,
  serialNumber: "0001",
  unavailable: null,
  shared,
});

let app, home;
before(async () => {
  home = freshHome();
  // No session bus for the program: the run's bus would start the user's own keyring daemon,
  // which asks for a password that nobody can type here. Without a bus the token goes into the
  // encrypted credential file in the fresh home.
  const noBus = `unix:path=${join(home.root, "no-bus-here")}`;
  app = await startApp({ env: { ...home.env, DBUS_SESSION_BUS_ADDRESS: noBus, QEL_USB_EMULATED: "1" } });
  await pageReady(app);
  // Every "usb-share" payload as the page received it, its key order included.
  const r = await app.run(`async () => {
    window.__usbShareEvents = [];
    await window.__QEL__.listen("usb-share", (e) => window.__usbShareEvents.push(JSON.stringify(e.payload)));
  }`);
  assert.equal(r.ok, true, r.error);
});
after(async () => {
  await app?.close();
  home?.remove();
});

const eventsOf = async (sessionId) =>
  (await app.script("return window.__usbShareEvents;"))
    .filter((text) => JSON.parse(text).sessionId === sessionId);

async function lastDeviceRow() {
  const r = await invoke(app, "usb_devices");
  assert.equal(r.ok, true, r.error);
  return r.value.at(-1);
}

test("a share of the emulated device runs through the daemon's tunnel until it is stopped", async () => {
  const addressId = "machine-a";
  const sessionId = "e2eSession1";
  const token = randomBytes(24).toString("base64url");
  const daemon = await startUsbDaemon({ session: sessionId, token });
  try {
    assert.deepEqual(
      await invoke(app, "secret_set", { account: `${addressId}.token`, value: token }),
      { ok: true, value: "file" },
    );
    assert.deepEqual(await lastDeviceRow(), emulatedRow(false));

    assert.deepEqual(
      await invoke(app, "usb_share", { addressId, baseUrl: daemon.baseUrl + "/", sessionId, busId: "emulated-1" }),
      { ok: true, value: null },
    );
    const connection = await daemon.command("connection");
    assert.deepEqual(connection, {
      event: "connection", target: `/usb/sessions/${sessionId}/tunnel`, sessionOk: true, bearerOk: true,
    });
    assert.deepEqual(await invoke(app, "usb_shares"), {
      ok: true, value: [{ sessionId, busId: "emulated-1", addressId }],
    });
    assert.deepEqual(await lastDeviceRow(), emulatedRow(true));

    // The daemon's keys in another order and without `reason`: the event has all four, in order.
    assert.deepEqual(
      await daemon.command('text {"localBusId":"3-1","state":"connected","t":"state"}'),
      { event: "sent" },
    );
    const [connected] = await waitFor("the relayed state", async () => {
      const got = await eventsOf(sessionId);
      return got.length >= 1 && got;
    }, 60000);
    assert.equal(connected, JSON.stringify({ sessionId, state: "connected", reason: null, localBusId: "3-1" }));

    const imported = await daemon.command("import emulated-1");
    assert.deepEqual(imported, {
      event: "import", ok: true, status: 0, length: 320, busId: "emulated-1", vendorId: 4617, productId: 1,
    });
    assert.deepEqual(await daemon.command("control"), {
      event: "control", ok: true, status: 0, length: 18, vendorId: 4617, productId: 1,
    });
    for (const length of [1, 4096, 65536]) {
      assert.deepEqual(await daemon.command(`echo ${length}`), { event: "echo", ok: true, status: 0, length });
    }

    assert.deepEqual(await invoke(app, "usb_stop", { sessionId }), { ok: true, value: null });
    assert.deepEqual(await daemon.command("end"), { event: "close", payload: false, code: 0, reason: "" });
    const events = await waitFor("the last event", async () => {
      const got = await eventsOf(sessionId);
      return got.length >= 2 && got;
    }, 60000);
    assert.deepEqual(events, [
      connected,
      JSON.stringify({ sessionId, state: "disconnected", reason: null, localBusId: null }),
    ]);
    // The entry goes before the last event is sent.
    assert.deepEqual(await invoke(app, "usb_shares"), { ok: true, value: [] });
    assert.deepEqual(await lastDeviceRow(), emulatedRow(false));
    // A second stop of an ended share changes nothing.
    assert.deepEqual(await invoke(app, "usb_stop", { sessionId }), { ok: true, value: null });
  } finally {
    await daemon.stop();
  }
});

test("a share for a machine without a stored token asks for pairing again", async () => {
  const r = await invoke(app, "usb_share", {
    addressId: "never-paired", baseUrl: "http://127.0.0.1:9", sessionId: "e2eSession2", busId: "emulated-1",
  });
  assert.deepEqual(r, { ok: false, error: "This machine needs pairing again." });
  assert.deepEqual(await invoke(app, "usb_shares"), { ok: true, value: [] });
  assert.deepEqual(await lastDeviceRow(), emulatedRow(false));
});
