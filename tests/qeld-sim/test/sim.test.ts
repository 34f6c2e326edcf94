import { after, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { start_sim, type Sim } from "../src/server.ts";

let sim: Sim;
const auth = () => ({ Authorization: `Bearer ${sim.state.token}` });
const control = (path: string, method: string, body?: unknown) =>
  fetch(`${sim.url}/__sim/${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });

/** Reads an event stream until `until` says enough, then cuts it. */
async function read_stream(res: Response, until: (text: string) => boolean): Promise<string> {
  const reader = res.body!.getReader();
  const decoder = new TextDecoder();
  let text = "";
  while (!until(text)) {
    const { done, value } = await reader.read();
    if (done) break;
    text += decoder.decode(value, { stream: true });
  }
  await reader.cancel();
  return text;
}

before(async () => {
  sim = await start_sim({ token: "tok" });
});
after(() => sim.close());
beforeEach(() => sim.state.reset());

describe("qeld-sim", () => {
  it("refuses a missing or wrong token with 401 and an error body", async () => {
    for (const headers of [{}, { Authorization: "Bearer nope" }] as Record<string, string>[]) {
      const res = await fetch(`${sim.url}/health`, { headers });
      assert.equal(res.status, 401);
      assert.deepEqual(await res.json(), { error: "unauthorized", code: "unauthorized" });
    }
    const ok = await fetch(`${sim.url}/health`, { headers: auth() });
    assert.equal(ok.status, 200);
    assert.equal((await ok.json()).apiVersion, 3);
  });

  it("answers a preflight for any origin, echoing it and the asked headers", async () => {
    const res = await fetch(`${sim.url}/events`, {
      method: "OPTIONS",
      headers: {
        Origin: "qel://localhost",
        "Access-Control-Request-Method": "GET",
        "Access-Control-Request-Headers": "authorization,last-event-id",
      },
    });
    assert.equal(res.status, 204);
    assert.equal(res.headers.get("access-control-allow-origin"), "qel://localhost");
    assert.equal(res.headers.get("access-control-allow-headers"), "authorization,last-event-id");
    assert.match(res.headers.get("access-control-allow-methods")!, /PATCH/);
    const get = await fetch(`${sim.url}/health`, { headers: { ...auth(), Origin: "http://127.0.0.1:5" } });
    assert.equal(get.headers.get("access-control-allow-origin"), "http://127.0.0.1:5");
    assert.match(get.headers.get("access-control-expose-headers")!, /Upload-Offset/);
  });

  it("streams events with ids and a retry field, and resumes after a given id", async () => {
    await control("config", "PUT", { retry: 1500 });
    for (const n of [1, 2, 3]) await control("events", "POST", { event: "session", data: { n } });
    const res = await fetch(`${sim.url}/events?after=1`, { headers: auth() });
    assert.equal(res.headers.get("content-type"), "text/event-stream");
    const text = await read_stream(res, (t) => t.includes("id: 3"));
    assert.ok(text.startsWith("retry: 1500\n\n"));
    assert.ok(!text.includes("id: 1\n"));
    assert.ok(text.includes('id: 2\nevent: session\ndata: {"n":2}\n\n'));
    const byHeader = await fetch(`${sim.url}/events`, { headers: { ...auth(), "Last-Event-ID": "2" } });
    const rest = await read_stream(byHeader, (t) => t.includes("id: 3"));
    assert.ok(!rest.includes("id: 2\n"));
  });

  it("sends new events to open streams and drops them on request", { timeout: 10_000 }, async () => {
    const res = await fetch(`${sim.url}/events`, { headers: auth() });
    const reader = res.body!.getReader();
    await reader.read();
    await control("events", "POST", { data: "hello" });
    const { value } = await reader.read();
    assert.match(new TextDecoder().decode(value), /id: 1\ndata: hello\n\n/);
    const dropped = await (await control("drop", "POST")).json();
    assert.equal(dropped.dropped, 1);
    await assert.rejects(async () => {
      for (;;) if ((await reader.read()).done) throw new Error("ended");
    });
  });

  /** Reads what a stream has sent within `ms`, then cuts it. */
  async function read_for(res: Response, ms: number): Promise<string> {
    const reader = res.body!.getReader();
    const decoder = new TextDecoder();
    let text = "";
    const end = Date.now() + ms;
    for (;;) {
      const left = end - Date.now();
      if (left <= 0) break;
      const next = await Promise.race([reader.read(), new Promise<null>((r) => setTimeout(() => r(null), left))]);
      if (!next || next.done) break;
      text += decoder.decode(next.value, { stream: true });
    }
    await reader.cancel();
    return text;
  }

  it("after a restart, sends a stream resumed above its new ids every new event, or with liveAfter only those above", { timeout: 10_000 }, async () => {
    for (const liveAfter of [false, true]) {
      sim.state.reset();
      await control("config", "PUT", { liveAfter });
      for (let n = 1; n <= 3; n++) await control("events", "POST", { data: `old ${n}` });
      await control("restart", "POST", {});
      const res = await fetch(`${sim.url}/events?after=3`, { headers: auth() });
      const reading = read_for(res, 500);
      await new Promise((r) => setTimeout(r, 50));
      for (let n = 1; n <= 4; n++) await control("events", "POST", { data: `new ${n}` });
      const text = await reading;
      const ids = [...text.matchAll(/^id: (\d+)$/gm)].map((m) => Number(m[1]));
      assert.deepEqual(ids, liveAfter ? [4] : [1, 2, 3, 4], `liveAfter ${liveAfter}`);
    }
  });

  it("sends no comments with keepAlive off, on the global and the per-turn streams", { timeout: 10_000 }, async () => {
    await control("config", "PUT", { keepAlive: false });
    await control("events", "POST", { data: "hello" });
    const global = await read_for(await fetch(`${sim.url}/events`, { headers: auth() }), 300);
    assert.equal(global, "id: 1\ndata: hello\n\n");
    const task = await (await fetch(`${sim.url}/tasks`, { method: "POST", headers: auth(), body: JSON.stringify({ prompt: "hi" }) })).json();
    const turn = await read_for(await fetch(`${sim.url}/tasks/${task.id}/events`, { headers: auth() }), 300);
    assert.ok(turn.startsWith("id: "), turn.slice(0, 40));
    assert.doesNotMatch(turn, /^:/m);
  });

  it("stalls the open global streams: nothing more reaches them, while a stream opened afterwards gets every event", { timeout: 10_000 }, async () => {
    const stalled = await fetch(`${sim.url}/events`, { headers: auth() });
    const before = read_for(stalled, 600);
    await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(await (await control("stall", "POST")).json(), { stalled: 1 });
    await control("events", "POST", { data: "while stalled" });
    assert.equal(await before, ": connected\n\n");
    const fresh = await read_for(await fetch(`${sim.url}/events`, { headers: auth() }), 300);
    assert.match(fresh, /id: 1\ndata: while stalled/);
  });

  it("sends a keep-alive comment on every open global stream when asked, and none with keepAlive off", { timeout: 10_000 }, async () => {
    for (const keepAlive of [true, false]) {
      sim.state.reset();
      await control("config", "PUT", { keepAlive });
      const reading = read_for(await fetch(`${sim.url}/events`, { headers: auth() }), 400);
      await new Promise((r) => setTimeout(r, 50));
      assert.deepEqual(await (await control("keep-alive", "POST")).json(), { sent: keepAlive ? 1 : 0 });
      assert.equal(await reading, keepAlive ? ": connected\n\n: keep-alive\n\n" : "", `keepAlive ${keepAlive}`);
    }
  });

  it("answers scripted statuses with error bodies the given number of times", async () => {
    await control("respond", "POST", { path: "/health", status: 409, body: { error: "Busy", code: "tasks_running" }, times: 2 });
    for (let i = 0; i < 2; i++) {
      const res = await fetch(`${sim.url}/health`, { headers: auth() });
      assert.equal(res.status, 409);
      assert.deepEqual(await res.json(), { error: "Busy", code: "tasks_running" });
    }
    assert.equal((await fetch(`${sim.url}/health`, { headers: auth() })).status, 200);
  });

  it("holds the next request of a method and path until released, then answers it as usual", async () => {
    await control("hold", "POST", { path: "/config", method: "put" });
    // A GET to the same path is not the one held.
    assert.equal((await fetch(`${sim.url}/config`, { headers: auth() })).status, 200);
    const rev = (await (await fetch(`${sim.url}/config`, { headers: auth() })).json()).rev;
    const put = fetch(`${sim.url}/config`, { method: "PUT", headers: auth(), body: JSON.stringify({ rev, changes: { workdir: "/w" } }) });
    let held: { method: string; path: string }[] = [];
    while (held.length === 0) held = await (await control("held", "GET")).json();
    assert.deepEqual(held, [{ method: "PUT", path: "/config" }]);
    assert.equal((await fetch(`${sim.url}/health`, { headers: auth() })).status, 200);
    assert.deepEqual(await (await control("release", "POST", { path: "/config" })).json(), { released: 1 });
    const answer = await put;
    assert.equal(answer.status, 200);
    assert.equal((await answer.json()).values.workdir, "/w");
    // One hold holds one request.
    assert.equal((await fetch(`${sim.url}/config`, { method: "PUT", headers: auth(), body: JSON.stringify({ rev: String(Number(rev) + 1), changes: {} }) })).status, 200);
    assert.deepEqual(await (await control("held", "GET")).json(), []);
  });

  it("cuts a held request's connection when it goes away, without carrying it out", async () => {
    await control("hold", "POST", { path: "/config", method: "PUT" });
    const rev = (await (await fetch(`${sim.url}/config`, { headers: auth() })).json()).rev;
    const put = fetch(`${sim.url}/config`, { method: "PUT", headers: auth(), body: JSON.stringify({ rev, changes: { workdir: "/cut" } }) });
    let held: { method: string; path: string }[] = [];
    while (held.length === 0) held = await (await control("held", "GET")).json();
    await control("away", "PUT", { away: true });
    await assert.rejects(put);
    assert.deepEqual(await (await control("held", "GET")).json(), []);
    await control("away", "PUT", { away: false });
    const config = await (await fetch(`${sim.url}/config`, { headers: auth() })).json();
    assert.equal(config.rev, rev);
    assert.notEqual(config.values.workdir, "/cut");
  });

  it("logs requests with their credential and resume id", async () => {
    await fetch(`${sim.url}/health`, { headers: { Authorization: "Bearer x" } });
    const log = await (await control("requests?path=/health", "GET")).json();
    assert.equal(log.length, 1);
    assert.equal(log[0].authorization, "Bearer x");
  });
});
