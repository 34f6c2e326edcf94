import { after, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { start_sim, type Sim } from "../src/server.ts";

let sim: Sim;
const call = (path: string, method = "GET", body?: unknown) =>
  fetch(sim.url + path, { method, headers: { Authorization: "Bearer tok" }, body: body === undefined ? undefined : JSON.stringify(body) });

before(async () => {
  sim = await start_sim({ token: "tok" });
});
after(() => sim.close());
beforeEach(() => sim.state.reset());

describe("qeld-sim desktops and screen use", () => {
  it("lists desktops largest first, closes one with an event, and refuses to seed while the browser runs", async () => {
    await call("/__sim/desktop", "PUT", { sessionId: "s1", state: "running", memoryBytes: 10 });
    await call("/__sim/desktop", "PUT", { sessionId: "s 2", state: "asleep", memoryBytes: 20, browserRunning: true });
    const listed = await (await call("/desktops")).json();
    assert.deepEqual(listed.desktops.map((d: { sessionId: string }) => d.sessionId), ["s 2", "s1"]);
    const seed = await call(`/desktops/${encodeURIComponent("s 2")}/seed`, "POST");
    assert.equal(seed.status, 409);
    assert.equal((await seed.json()).code, "browser_running");
    assert.equal((await call("/desktops/s1/seed", "POST")).status, 200);
    assert.equal((await call("/desktops/s1", "DELETE")).status, 204);
    assert.equal((await call("/desktops/s1", "DELETE")).status, 404);
    const events = sim.state.events.filter((e) => e.event === "desktop").map((e) => JSON.parse(e.data).state);
    assert.deepEqual(events, ["running", "asleep", "closed"]);
  });

  it("keeps active screen uses in Health by key and sends each as an event", async () => {
    await call("/__sim/screen-use", "PUT", { source: "control", active: true, clientId: "c1" });
    await call("/__sim/screen-use", "PUT", { source: "control", active: true, clientId: "c1", since: "later" });
    await call("/__sim/screen-use", "PUT", { source: "agent", active: true, sessionId: "s1" });
    let health = await (await call("/health")).json();
    assert.deepEqual(health.screenUse.map((u: { since?: string; source: string }) => u.since ?? u.source), ["later", "agent"]);
    await call("/__sim/screen-use", "PUT", { source: "control", active: false, clientId: "c1" });
    health = await (await call("/health")).json();
    assert.equal(health.screenUse.length, 1);
    assert.equal(sim.state.events.filter((e) => e.event === "screenUse").length, 4);
  });
});
