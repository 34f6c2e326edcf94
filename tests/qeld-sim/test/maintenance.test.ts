import { after, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { start_sim, type Sim } from "../src/server.ts";

// The daemon's configuration with revisions, and upgrades and restarts that really restart it.

let sim: Sim;
const auth = { Authorization: "Bearer tok" };
const api = (path: string, init: RequestInit = {}) => fetch(`${sim.url}${path}`, { ...init, headers: auth });
const json = async (path: string, init: RequestInit = {}) => (await api(path, init)).json();
const control = (path: string, body: unknown, method = "PUT") => fetch(`${sim.url}/__sim/${path}`, { method, body: JSON.stringify(body) });
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function until<T>(what: string, check: () => Promise<T | null | undefined | false>, ms = 5000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check().catch(() => null);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

before(async () => {
  sim = await start_sim({ token: "tok" });
});
after(() => sim.close());
beforeEach(() => sim.state.reset());

describe("configuration", () => {
  it("changes against the current revision only, and holds restart-bound keys until a restart", async () => {
    const first = await json("/config");
    const put = (rev: unknown, changes: unknown) => api("/config", { method: "PUT", body: JSON.stringify({ rev, changes }) });
    const ok = await put(first.rev, { workdir: "/srv", claudeSettingSources: "all" });
    assert.equal(ok.status, 200);
    const after = await ok.json();
    assert.notEqual(after.rev, first.rev);
    assert.deepEqual([after.values.workdir, after.effective.workdir, after.effective.claudeSettingSources, after.pendingRestart], ["/srv", "/home/sim/work", "all", true]);
    const stale = await put(first.rev, { claudeSettingSources: "project" });
    assert.equal(stale.status, 409);
    assert.equal((await stale.json()).code, "settings_changed");
    await control("maintenance", { overridden: ["runners"] });
    assert.equal((await put(after.rev, { runners: [] })).status, 403);
  });
});

describe("maintenance", () => {
  // The restart is long enough to be seen refusing connections on a busy machine.
  beforeEach(() => control("maintenance", { stepMs: 30, downMs: 1500 }));

  it("upgrades through its steps, refusing connections while it restarts, and reports the result in Health", async () => {
    // Steps long enough that the first read after the request still finds the first step when
    // the machine is busy.
    await control("maintenance", { stepMs: 300 });
    const events = await api("/events");
    assert.equal(events.status, 200);
    const reader = events.body!.getReader();
    const { operationId } = await json("/maintenance", { method: "POST", body: JSON.stringify({ action: "upgrade", version: "0.0.1-sim" }) });
    const closed = (async () => {
      for (;;) if ((await reader.read().catch(() => ({ done: true }))).done) return true;
    })();
    const steps: string[] = [];
    // Follows the steps until the process goes away: a request is refused outright.
    await until("the restart", async () => {
      try {
        const op = await json(`/maintenance/${operationId}`);
        if (steps.at(-1) !== op.step) steps.push(op.step);
        return false;
      } catch {
        return true;
      }
    }, 20_000);
    assert.equal(await closed, true, "the event stream was cut");
    assert.equal(steps[0], "preparing");
    const done = await until("the end", async () => {
      const op = await json(`/maintenance/${operationId}`);
      return op.state !== "running" && op;
    }, 20_000);
    assert.equal(done.state, "done");
    const health = await json("/health");
    assert.equal(health.version, "0.0.1-sim");
    assert.equal(health.maintenance.id, operationId);
    assert.deepEqual(await json("/maintenance/latest"), { current: "0.0.1-sim", latest: "0.0.1-sim", newer: false, canUpgrade: true });
  });

  it("ends as scripted: failed while checking, rolled back after restarting", async () => {
    for (const next of [{ state: "failed", error: "bad signature" }, { state: "rolled-back", error: "did not start" }]) {
      await control("maintenance", { next });
      const { operationId } = await json("/maintenance", { method: "POST", body: JSON.stringify({ action: "upgrade" }) });
      const op = await until("the end", async () => {
        const o = await json(`/maintenance/${operationId}`);
        return o.state !== "running" && o;
      });
      assert.deepEqual([op.state, op.error], [next.state, next.error]);
      assert.equal((await json("/health")).version, "0.0.0-sim");
    }
  });

  it("refuses while a turn runs or waits", async () => {
    await control("agent", { hold: true });
    assert.equal((await api("/tasks", { method: "POST", body: JSON.stringify({ prompt: "hold" }) })).status < 300, true);
    const refused = await api("/maintenance", { method: "POST", body: JSON.stringify({ action: "restart" }) });
    assert.equal(refused.status, 409);
    assert.equal((await refused.json()).code, "tasks_running");
  });
});
