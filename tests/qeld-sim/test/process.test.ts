import { after, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { connect, type Socket } from "node:net";
import { start_sim, type Sim } from "../src/server.ts";

// The daemon's computer going away, its process stopped (a sleeping computer behind a VPN) and
// woken, and its process restarted.

let sim: Sim;
type Json = Record<string, any>;
const auth = { Authorization: "Bearer tok" };
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

const api = (path: string, init: RequestInit = {}) => fetch(`${sim.url}${path}`, { ...init, headers: { ...auth, ...init.headers } });
const post = (path: string, body: unknown, init: RequestInit = {}) => api(path, { ...init, method: "POST", body: JSON.stringify(body) });
const control = async (path: string, method: string, body?: unknown): Promise<Json> =>
  (await fetch(`${sim.url}/__sim/${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) })).json();

async function until<T>(what: string, check: () => T | null | undefined | false | Promise<T | null | undefined | false>, ms = 10_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

/** Everything an event stream sends, read as it comes; `ended` once the connection is gone. */
class Tap {
  text = "";
  ended = false;
  constructor(res: Response) {
    const reader = res.body!.getReader();
    const decoder = new TextDecoder();
    void (async () => {
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          this.text += decoder.decode(value, { stream: true });
        }
      } catch {
        // cut
      }
      this.ended = true;
    })();
  }

  static async open(path: string): Promise<Tap> {
    const res = await api(path);
    assert.equal(res.headers.get("content-type"), "text/event-stream");
    const tap = new Tap(res);
    await until(`${path} to open`, () => tap.text.length > 0);
    return tap;
  }

  /** The ids of the events sent so far, in order. */
  get ids(): number[] {
    return [...this.text.matchAll(/^id: (\d+)$/gm)].map((m) => Number(m[1]));
  }
}

/** A raw connection: every byte the daemon sends on it, and whether it closed. */
function raw_request(text: string): { socket: Socket; bytes: () => string; closed: () => boolean } {
  const socket = connect(Number(new URL(sim.url).port), "127.0.0.1");
  let bytes = "";
  let closed = false;
  socket.on("data", (b) => (bytes += b.toString("latin1")));
  socket.on("error", () => {});
  socket.on("close", () => (closed = true));
  socket.write(text);
  return { socket, bytes: () => bytes, closed: () => closed };
}

const logged = (path: string, method = "GET") => until(`${method} ${path} to reach the daemon`, () => sim.state.requests.filter((r) => r.path === path && r.method === method).length);
const tasks = async () => (await control("conversations", "GET")).tasks as Json[];
const status = async (id: string) => (await tasks()).find((t) => t.id === id)?.status;

before(async () => {
  sim = await start_sim({ token: "tok" });
});
after(() => sim.close());
beforeEach(async () => {
  sim.state.reset();
  await control("agent", "PUT", { stepMs: 5 });
});

describe("away", { timeout: 30_000 }, () => {
  it("cuts requests waiting for their answer (held, delayed) and every open stream, and comes back with its state", async () => {
    const t = await (await post("/tasks", { prompt: "long job" })).json();
    const global = await Tap.open("/events");
    const turn = await Tap.open(`/tasks/${t.id}/events`);
    await control("hold", "POST", { path: "/config" });
    // Long enough to be still waiting once away on a busy machine; short enough not to keep the
    // test process alive long after the file is done.
    await control("delay", "POST", { path: "/queue", ms: 5000 });
    const held = api("/config").then(() => "answered", () => "cut");
    const delayed = api("/queue").then(() => "answered", () => "cut");
    await logged("/config");
    await logged("/queue");

    await control("away", "PUT", { away: true });
    assert.deepEqual([await held, await delayed], ["cut", "cut"]);
    await until("the streams to be cut", () => global.ended && turn.ended);
    await assert.rejects(api("/health"));

    await control("away", "PUT", { away: false });
    const after = await Tap.open(`/tasks/${t.id}/events`);
    await until("the turn to end", () => after.text.includes('"status":"succeeded"'));
    assert.equal((await api(`/sessions/${t.sessionId}`)).status, 200);
  });
});

describe("freeze", { timeout: 30_000 }, () => {
  it("takes connections and answers nothing, preflights included; its streams and its agent are still", async () => {
    const t = await (await post("/tasks", { prompt: "Write a python script that counts words" })).json();
    const global = await Tap.open("/events");
    const turn = await Tap.open(`/tasks/${t.id}/events`);
    await until("the reply to stream", () => turn.text.includes("event: message"));

    assert.deepEqual(await control("freeze", "PUT", { frozen: true }), { frozen: true });
    assert.equal((await control("info", "GET")).frozen, true);
    // What had been sent when it stopped (some of it may still be on its way to the client).
    const sent = { turn: (await tasks())[0].eventId, global: sim.state.nextEventId - 1 };
    const get = raw_request("GET /health HTTP/1.1\r\nHost: sim\r\nAuthorization: Bearer tok\r\n\r\n");
    const preflight = raw_request(
      "OPTIONS /events HTTP/1.1\r\nHost: sim\r\nOrigin: qel://localhost\r\nAccess-Control-Request-Method: GET\r\n\r\n",
    );
    const stream = raw_request("GET /events HTTP/1.1\r\nHost: sim\r\nAuthorization: Bearer tok\r\n\r\n");
    await logged("/health");
    await until("the second stream", () => sim.state.requests.filter((r) => r.path === "/events").length === 2);
    // Something happens that the open streams would carry at once.
    await control("events", "POST", { event: "session", data: { while: "frozen" } });
    // A stopped process would have sent a good deal by now: the agent steps every 5 ms.
    await sleep(300);
    assert.deepEqual(
      [get.bytes(), preflight.bytes(), stream.bytes(), get.closed(), preflight.closed(), stream.closed()],
      ["", "", "", false, false, false],
    );
    assert.equal((await tasks())[0].eventId, sent.turn);
    assert.deepEqual([Math.max(0, ...turn.ids) <= sent.turn, Math.max(0, ...global.ids) <= sent.global], [true, true], "no event sent while frozen");
    assert.doesNotMatch(global.text, /while/);
    assert.equal(global.ended || turn.ended, false);

    assert.deepEqual(await control("freeze", "PUT", { frozen: false }), { frozen: false });
    assert.equal((await control("info", "GET")).frozen, false);
    await until("the answers", () => get.bytes().includes("apiVersion") && preflight.bytes().startsWith("HTTP/1.1 204"));
    assert.match(get.bytes(), /^HTTP\/1\.1 200/);
    // The streams get what happened meanwhile, in order, and the agent goes on to the end.
    await until("the kept event", () => global.text.includes('{"while":"frozen"}'));
    await until("the turn to end", () => turn.text.includes('"status":"succeeded"'));
    const ids = turn.ids;
    assert.deepEqual(ids, ids.map((_, i) => i + 1));
    assert.deepEqual(global.ids, global.ids.map((_, i) => global.ids[0] + i));
    assert.match(stream.bytes(), /^HTTP\/1\.1 200[\s\S]*data: \{"while":"frozen"\}/);
    for (const r of [get, preflight, stream]) r.socket.destroy();
  });

  it("handles on thaw the requests that came while frozen, in order, even one whose client gave up", async () => {
    await control("agent", "PUT", { hold: true });
    const global = await Tap.open("/events");
    await control("freeze", "PUT", { frozen: true });
    const given_up = new AbortController();
    const first = post("/tasks", { prompt: "first" }, { signal: given_up.signal }).catch(() => "gave up");
    await logged("/tasks", "POST");
    const second = post("/tasks", { prompt: "second" });
    await until("the second turn to reach the daemon", () => sim.state.requests.filter((r) => r.path === "/tasks").length === 2);
    given_up.abort();
    assert.equal(await first, "gave up");
    // The daemon's side of the first connection is gone too before it wakes.
    await until("the closed connection", () => sim.state.inflight.size === 2);
    assert.deepEqual(await tasks(), []);

    await control("freeze", "PUT", { frozen: false });
    // Handled before the thaw is answered, in the order they came.
    assert.deepEqual((await tasks()).map((t) => t.prompt), ["first", "second"]);
    const answer = await second;
    assert.equal(answer.status, 200);
    assert.equal((await answer.json()).prompt, "second");
    // The stream open all along gets their events once they are handled.
    await until("both turns on the stream", () => (global.text.match(/event: task/g) ?? []).length >= 2);
    assert.ok(global.text.indexOf('"prompt":"first"') < global.text.indexOf('"prompt":"second"'), "the first turn's events come first");
  });

  it("answers a request released, or whose delay ends, while frozen only after the thaw", async () => {
    await control("hold", "POST", { path: "/config" });
    // Far longer than it takes to freeze the daemon once the request is in.
    await control("delay", "POST", { path: "/queue", ms: 1000 });
    const answered: string[] = [];
    const held = api("/config").then((r) => (answered.push("held"), r.status));
    const delayed = api("/queue").then((r) => (answered.push("delayed"), r.status));
    await logged("/config");
    const arrived = (await logged("/queue")) && sim.state.requests.find((r) => r.path === "/queue")!.at;
    await control("freeze", "PUT", { frozen: true });
    assert.deepEqual(await control("release", "POST", { path: "/config" }), { released: 1 });
    await sleep(arrived + 1300 - Date.now());
    assert.deepEqual(answered, []);
    await control("freeze", "PUT", { frozen: false });
    assert.deepEqual([await held, await delayed], [200, 200]);
  });

  it("wakes as a new process on reset and on restart: what waited is dropped, never handled", async () => {
    for (const wake of [() => control("reset", "POST"), () => control("restart", "POST", {})]) {
      await control("freeze", "PUT", { frozen: true });
      sim.state.requests = [];
      const waiting = post("/tasks", { prompt: "never" }).then(
        () => "answered",
        () => "cut",
      );
      await logged("/tasks", "POST");
      await wake();
      assert.equal(await waiting, "cut");
      assert.equal((await control("info", "GET")).frozen, false);
      assert.equal((await api("/health")).status, 200);
      assert.deepEqual(await tasks(), []);
    }
  });

  it("refuses a body without frozen", async () => {
    const res = await fetch(`${sim.url}/__sim/freeze`, { method: "PUT", body: JSON.stringify({ frozen: "yes" }) });
    assert.equal(res.status, 400);
    assert.equal((await control("info", "GET")).frozen, false);
  });
});

describe("restart", { timeout: 30_000 }, () => {
  it("cuts every stream and waiting request, keeps conversations and turn event ids, and starts the event log again from 1", async () => {
    await control("agent", "PUT", { stepMs: 0 });
    const done = await (await post("/tasks", { prompt: "hello" })).json();
    const finished = await Tap.open(`/tasks/${done.id}/events`);
    await until("the first turn to end", () => finished.text.includes('"status":"succeeded"'));
    const turnIds = finished.ids;
    await control("agent", "PUT", { stepMs: 5, hold: true });
    const running = await (await post("/tasks", { prompt: "keep going", sessionId: done.sessionId })).json();
    const lastId = sim.state.nextEventId - 1;
    assert.ok(lastId > 3, "events before the restart");

    const global = await Tap.open("/events");
    const turn = await Tap.open(`/tasks/${running.id}/events`);
    await control("hold", "POST", { path: "/tasks", method: "POST" });
    const held = post("/tasks", { prompt: "held" }).then(
      () => "answered",
      () => "cut",
    );
    await until("the held request", async () => (await control("held", "GET")).length === 1);

    assert.deepEqual(await control("restart", "POST", {}), { downMs: 0 });
    await until("the streams to be cut", () => global.ended && turn.ended && finished.ended);
    assert.equal(await held, "cut");
    assert.deepEqual(await control("held", "GET"), []);
    // No time down by default; no "reset" event, no event at all: the log is empty.
    assert.equal((await api("/health")).status, 200);
    const fresh = await Tap.open("/events");
    await control("events", "POST", { data: "after" });
    await until("the first new event", () => fresh.text.includes("data: after"));
    assert.deepEqual(fresh.ids, [1]);
    assert.doesNotMatch(fresh.text, /event: reset/);

    // A client that resumes where it was misses what the new process sent meanwhile.
    const resumed = await Tap.open(`/events?after=${lastId}`);
    await control("events", "POST", { data: "later" });
    await until("the next event", () => resumed.text.includes("data: later"));
    assert.doesNotMatch(resumed.text, /data: after/);

    // Conversations, turns and their own event ids are kept; the running turn goes on.
    const detail = (await (await api(`/sessions/${done.sessionId}`)).json()) as Json;
    assert.deepEqual(detail.tasks.map((t: Json) => t.id), [done.id, running.id]);
    assert.deepEqual((await Tap.open(`/tasks/${done.id}/events`).then(async (tap) => (await until("the replay", () => tap.text.includes("succeeded")), tap.ids))), turnIds);
    await control("agent", "PUT", { hold: false });
    const again = await Tap.open(`/tasks/${running.id}/events`);
    await until("the running turn to end", () => again.text.includes('"status":"succeeded"'));
    assert.deepEqual(again.ids, again.ids.map((_, i) => i + 1));
    assert.equal(await status(running.id), "succeeded");
    // The request the old process held was never handled.
    assert.deepEqual((await tasks()).map((t) => t.prompt), ["hello", "keep going"]);
    for (const tap of [fresh, resumed]) assert.equal(tap.ended, false);
    await control("drop", "POST");
  });

  it("cuts connections for downMs, then answers again", async () => {
    await control("restart", "POST", { downMs: 400 });
    await assert.rejects(api("/health"));
    const back = await until("the daemon to be back", () => api("/health").then((r) => r.status, () => 0));
    assert.equal(back, 200);
    const bad = await fetch(`${sim.url}/__sim/restart`, { method: "POST", body: JSON.stringify({ downMs: -1 }) });
    assert.equal(bad.status, 400);
  });
});

describe("busy", { timeout: 30_000 }, () => {
  it("reads a busy request at once and carries it out after the delay, even when its client has gone; a slow link does not", async () => {
    await control("agent", "PUT", { hold: true });
    const table = [
      { busy: true, prompt: "busy", started: true },
      { busy: false, prompt: "slow link", started: false },
    ];
    for (const { busy, prompt, started } of table) {
      const before = (await tasks()).length;
      await control("delay", "POST", { path: "/tasks", ms: 400, busy });
      const given_up = new AbortController();
      const sent = Date.now();
      const answer = post("/tasks", { prompt }, { signal: given_up.signal }).catch(() => "gave up");
      await until(`the ${prompt} request to reach the daemon`, () => sim.state.requests.filter((r) => r.path === "/tasks").length > before);
      given_up.abort();
      assert.equal(await answer, "gave up");
      assert.equal((await tasks()).length, before, "nothing carried out before the delay");
      if (started) {
        const turn = await until("the turn to start", async () => (await tasks()).find((t) => t.prompt === prompt));
        assert.ok(Date.now() - sent >= 400, "carried out only after the delay");
        assert.equal(turn.status, "running");
      } else {
        await sleep(sent + 800 - Date.now());
        assert.deepEqual((await tasks()).filter((t) => t.prompt === prompt), []);
      }
    }
  });

  it("answers a busy request that its client waited for, and drops it on a restart as the process that read it is gone", async () => {
    await control("delay", "POST", { path: "/tasks", ms: 300, busy: true, times: 2 });
    const sent = Date.now();
    const answer = await post("/tasks", { prompt: "waited" });
    assert.ok(Date.now() - sent >= 300);
    assert.equal((await answer.json()).prompt, "waited");

    const cut = post("/tasks", { prompt: "restarted" }).then(
      () => "answered",
      () => "cut",
    );
    await until("the second request to reach the daemon", () => sim.state.requests.filter((r) => r.path === "/tasks").length === 2);
    await control("restart", "POST", {});
    assert.equal(await cut, "cut");
    await sleep(sent + 800 - Date.now() + 300);
    assert.deepEqual((await tasks()).map((t) => t.prompt), ["waited"]);
  });
});
