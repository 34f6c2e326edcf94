import { after, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { WebSocket } from "ws";
import { start_sim, type Sim } from "../src/server.ts";

let sim: Sim;
const auth = { Authorization: "Bearer tok" };
const api = (path: string, method = "GET", body?: unknown) =>
  fetch(`${sim.url}${path}`, { method, headers: { ...auth, "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
const control = (body: unknown) => fetch(`${sim.url}/__sim/usb`, { method: "PUT", body: JSON.stringify(body) });
const DEVICE = { busId: "emulated-1", name: "Qel USB/IP loopback (emulated)", vendorId: 4617, productId: 1, serialNumber: "0001" };

async function new_session(): Promise<string> {
  const res = await api("/usb/sessions", "POST", DEVICE);
  assert.equal(res.status, 201);
  const body = await res.json();
  assert.equal(body.state, "connecting");
  assert.match(body.id, /^[A-Za-z0-9]+$/);
  return body.id;
}

/** Opens a session's tunnel; answers the socket once open, or the refusal's status. */
function tunnel(id: string, headers: Record<string, string> = auth): Promise<{ ws?: WebSocket; status?: number; texts: unknown[]; binaries: Buffer[] }> {
  const ws = new WebSocket(`${sim.url.replace("http", "ws")}/usb/sessions/${id}/tunnel`, { headers });
  const got = { texts: [] as unknown[], binaries: [] as Buffer[] };
  ws.on("message", (data, binary) => (binary ? got.binaries.push(data as Buffer) : got.texts.push(JSON.parse(String(data)))));
  return new Promise((resolve) => {
    ws.once("open", () => resolve({ ws, ...got }));
    ws.once("unexpected-response", (_req, res) => resolve({ status: res.statusCode, ...got }));
  });
}

const until = async (check: () => boolean) => {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(check());
};

before(async () => {
  sim = await start_sim({ token: "tok" });
});
after(() => sim.close());
beforeEach(() => sim.state.reset());

describe("qeld-sim USB", () => {
  it("tells the importer's readiness as scripted", async () => {
    assert.deepEqual(await (await api("/usb")).json(), { importer: { ready: true, detail: "vhci-hcd is loaded" } });
    await control({ importer: { ready: false, detail: "run `modprobe vhci-hcd`" } });
    assert.deepEqual(await (await api("/usb")).json(), { importer: { ready: false, detail: "run `modprobe vhci-hcd`" } });
    const refused = await api("/usb/sessions", "POST", DEVICE);
    assert.deepEqual([refused.status, (await refused.json()).code], [409, "usb_unavailable"]);
  });

  it("refuses sessions for malformed devices", async () => {
    for (const body of [{}, { ...DEVICE, busId: "" }, { ...DEVICE, vendorId: 70000 }, { ...DEVICE, productId: "1" }, { ...DEVICE, serialNumber: 5 }]) {
      const res = await api("/usb/sessions", "POST", body);
      assert.equal(res.status, 400, JSON.stringify(body));
    }
    const { serialNumber: _, ...noSerial } = DEVICE;
    assert.equal((await api("/usb/sessions", "POST", noSerial)).status, 201);
  });

  it("releases a session once; a busy device only by force", async () => {
    const id = await new_session();
    await control({ busy: true });
    const busy = await api(`/usb/sessions/${id}`, "DELETE");
    assert.deepEqual([busy.status, await busy.json()], [409, { error: "The device is in use on this computer", code: "usb_busy" }]);
    assert.equal((await api(`/usb/sessions/${id}?force=true`, "DELETE")).status, 200);
    assert.equal((await api(`/usb/sessions/${id}`, "DELETE")).status, 404);
    assert.deepEqual(sim.state.usb.sessions.get(id)?.released, { force: true });
  });

  it("refuses tunnels without the token, for unknown sessions, and when told to", async () => {
    const id = await new_session();
    assert.equal((await tunnel(id, {})).status, 401);
    assert.equal((await tunnel("nope")).status, 404);
    await control({ refuse: true });
    assert.equal((await tunnel(id)).status, 403);
    assert.equal(sim.state.usb.sessions.get(id)?.tunnel, "refused");
  });

  it("imports over the tunnel: the device list request first, and a failed import ends the tunnel", async () => {
    const id = await new_session();
    const t = await tunnel(id);
    await until(() => t.binaries.length === 1);
    assert.deepEqual(t.texts, [{ t: "state", state: "connecting", reason: null, localBusId: null }]);
    assert.deepEqual([...t.binaries[0]], [0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0]);
    // A device list answer, then an import refusal: the computer gives up and says why.
    t.ws!.send(Buffer.from([0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0]));
    await until(() => Buffer.concat(t.binaries.slice(1)).length === 40);
    t.ws!.send(Buffer.from([0x01, 0x11, 0x00, 0x03, 0, 0, 0, 1]));
    const closed = new Promise((r) => t.ws!.once("close", r));
    await until(() => t.texts.length === 2);
    assert.deepEqual(t.texts[1], { t: "state", state: "failed", reason: "The computer could not attach the device: the import was refused", localBusId: null });
    await closed;
    assert.equal(sim.state.usb.sessions.get(id)?.closedBy, "sim");
  });

  it("a stalled tunnel opens and says nothing; a release is told on it", async () => {
    await control({ stall: true });
    const id = await new_session();
    const t = await tunnel(id);
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual([t.texts, t.binaries], [[], []]);
    assert.equal((await api(`/usb/sessions/${id}`, "DELETE")).status, 200);
    await until(() => t.texts.length === 1);
    assert.deepEqual(t.texts[0], { t: "state", state: "disconnected", reason: "released", localBusId: null });
    t.ws!.close();
    await until(() => sim.state.usb.sessions.get(id)?.tunnel === "closed");
    assert.equal(sim.state.usb.sessions.get(id)?.closedBy, "qel");
  });
});
