import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { QueryClient, QueryObserver } from "@tanstack/react-query";
import { follow_reachability, has_feature, health_query_key, read_health, type Health } from "./health";
import {
  HEALTH_INTERVAL_MS,
  HEALTH_TIMEOUT_MS,
  follow_return,
  forget_reachability,
  health_answered,
  health_interval,
  report_unreachable,
  seen_alive,
  seen_silent,
  set_return_reporter,
  set_unreachable_reporter,
} from "./reachability";
import { daemon_json, stream_options } from "./client";
import { CONNECTING, EventStream, OPEN } from "./event-stream";
import { loopback, reply, settle, type Held, type Loopback } from "./loopback";

const health = (apiVersion: unknown, features: unknown) => ({ apiVersion, version: "1", features }) as Health;

describe("has_feature", () => {
  it.each([
    { label: "unknown health", h: undefined, expected: false },
    { label: "null health", h: null, expected: false },
    { label: "api 2 naming it", h: health(2, ["events"]), expected: false },
    { label: "api 3 naming it", h: health(3, ["events", "queue"]), expected: true },
    { label: "api 4 naming it", h: health(4, ["events"]), expected: true },
    { label: "api 3 without it", h: health(3, ["queue"]), expected: false },
    { label: "api 3, features missing", h: health(3, undefined), expected: false },
    { label: "api as text", h: health("3", ["events"]), expected: false },
  ])("$label → $expected", ({ h, expected }) => {
    expect(has_feature(h, "events")).toBe(expected);
  });
});

const HEALTH = { apiVersion: 3, version: "1", features: [] };

let servers: Loopback[] = [];
afterEach(async () => {
  vi.useRealTimers();
  set_unreachable_reporter(null);
  set_return_reporter(null);
  await Promise.all(servers.map((s) => s.close()));
  servers = [];
});

/** A computer of the test's own; its count of failed reads starts from nothing even on a reused port. */
async function computer(handle?: (held: Held, index: number) => void) {
  const server = await loopback(handle);
  servers.push(server);
  health_answered(server.url);
  return server;
}

/** The outcome of a promise, readable without awaiting it. */
function outcome<T>(promise: Promise<T>) {
  const seen: { settled: boolean; value?: T; error?: unknown } = { settled: false };
  promise.then(
    (value) => Object.assign(seen, { settled: true, value }),
    (error) => Object.assign(seen, { settled: true, error }),
  );
  return seen;
}

describe("a Health read that gets no answer", () => {
  // The time-out is the product's own 10 s, passed with fake timers over a real socket.
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  });

  // A computer can stop between taking the request and finishing the answer, too.
  const silences = {
    "takes the request and answers nothing": () => {},
    "sends its headers and part of the answer, then nothing": (held: Held) => {
      held.res.writeHead(200, { "Content-Type": "application/json" });
      held.res.write('{"apiVersion":');
    },
  };
  const silence = Object.keys(silences) as (keyof typeof silences)[];

  it.each(silence)("from a computer that %s is given up on after its time-out, in qeld's words, and counts as a failed read", async (how) => {
    const server = await computer(silences[how]);
    const read = outcome(read_health(server.url));
    await settle(() => server.seen.length === 1, "the request");
    await vi.advanceTimersByTimeAsync(HEALTH_TIMEOUT_MS - 1);
    expect(read.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await settle(() => read.settled, "the read to end");
    expect(read.value).toBeUndefined();
    expect(read.error).toBeInstanceOf(Error);
    expect((read.error as Error).message).toBe("qeld did not answer in time");
    expect(health_interval(server.url, true)).toBe(2_000);
    await settle(() => server.seen[0].closed, "the request to be abandoned");
  });

  it.each([
    { label: "before the read", how: silence[0], at: null, reason: new Error("view closed") },
    { label: "just before the time-out", how: silence[0], at: HEALTH_TIMEOUT_MS - 1, reason: new Error("view closed") },
    { label: "without a reason", how: silence[0], at: 1_000, reason: undefined },
    { label: "while the answer is on its way", how: silence[1], at: 1_000, reason: new Error("view closed") },
  ])("keeps its caller's abort $label as it is, and does not count it", async ({ how, at, reason }) => {
    const server = await computer(silences[how]);
    const caller = new AbortController();
    if (at === null) caller.abort(reason);
    const read = outcome(read_health(server.url, caller.signal));
    if (at !== null) {
      await settle(() => server.seen.length === 1 && server.seen[0].res.headersSent === (how === silence[1]), "the request");
      await vi.advanceTimersByTimeAsync(at);
      caller.abort(reason);
    }
    await settle(() => read.settled, "the read to end");
    expect(read.value).toBeUndefined();
    expect(read.error).toBe(caller.signal.reason);
    if (reason === undefined) expect(read.error).toMatchObject({ name: "AbortError" });
    await vi.advanceTimersByTimeAsync(HEALTH_TIMEOUT_MS);
    expect(health_interval(server.url, true)).toBe(HEALTH_INTERVAL_MS);
  });

  it("passes an answer through before its time-out", async () => {
    const server = await computer((held) => reply(held, 200, HEALTH));
    await expect(read_health(server.url)).resolves.toEqual(HEALTH);
    await vi.advanceTimersByTimeAsync(HEALTH_TIMEOUT_MS);
    expect(health_interval(server.url, true)).toBe(HEALTH_INTERVAL_MS);
  });
});

describe("the wait before the next Health read", () => {
  type Read = "answer" | "503" | "cut";
  const serve = (read: Read) => (held: Held) => {
    if (read === "answer") reply(held, 200, HEALTH);
    else if (read === "503") reply(held, 503, { error: "starting" });
    else held.req.socket.destroy();
  };

  // Each row is one more read of the same computer, and the waits that follow it.
  const reads: { read: Read; failing: number }[] = [
    { read: "answer", failing: 30_000 },
    { read: "503", failing: 2_000 },
    { read: "cut", failing: 4_000 },
    { read: "503", failing: 8_000 },
    { read: "cut", failing: 12_000 },
    { read: "503", failing: 12_000 },
    { read: "answer", failing: 30_000 },
    { read: "cut", failing: 2_000 },
    { read: "503", failing: 4_000 },
  ];

  it("is 30 s while the computer answers and 2, 4, 8, then 12 s after failed reads in a row, from the start again after an answer", async () => {
    let next: Read = "answer";
    const server = await computer((held) => serve(next)(held));
    for (const [i, { read, failing }] of reads.entries()) {
      next = read;
      await read_health(server.url).catch(() => {});
      expect(health_interval(server.url, true), `after read ${i + 1} (${read}), shown offline`).toBe(failing);
      // A query that is not in error keeps its usual interval, whatever the count.
      expect(health_interval(server.url, false), `after read ${i + 1} (${read}), shown online`).toBe(HEALTH_INTERVAL_MS);
    }
  });

  it("counts each computer on its own", async () => {
    const failing = await computer(serve("503"));
    const answering = await computer(serve("answer"));
    await read_health(failing.url).catch(() => {});
    await read_health(failing.url).catch(() => {});
    await read_health(answering.url);
    expect(health_interval(failing.url, true)).toBe(4_000);
    expect(health_interval(answering.url, true)).toBe(HEALTH_INTERVAL_MS);
  });
});

describe("follow_reachability", () => {
  let client: QueryClient;
  let stops: (() => void)[] = [];
  beforeEach(() => {
    client = new QueryClient();
    follow_reachability(client);
  });
  afterEach(() => {
    for (const stop of stops) stop();
    stops = [];
    client.clear();
  });

  /** A computer's Health as the views keep it, its reads counted as they start. */
  function observe(url: string) {
    let reads = 0;
    const observer = new QueryObserver(client, {
      queryKey: health_query_key(url),
      queryFn: ({ signal }) => {
        reads++;
        return read_health(url, signal);
      },
      retry: false,
    });
    stops.push(observer.subscribe(() => {}));
    return { reads: () => reads, state: () => client.getQueryState(health_query_key(url))! };
  }

  type First = "answer" | "503" | "cut" | "held";
  it.each([
    { label: "that answers", first: "answer" as First, started: 1, reads: "one read", status: "success" },
    { label: "in error after an HTTP error", first: "503" as First, started: 0, reads: "no read", status: "error" },
    { label: "in error after a cut connection", first: "cut" as First, started: 0, reads: "no read", status: "error" },
    { label: "whose first read is still on its way", first: "held" as First, started: 0, reads: "no other read", status: "success" },
  ])("two reports about a computer $label start $reads", async ({ first, started, status }) => {
    const server = await computer((held, i) => {
      if (i > 0 || first === "held") return;
      if (first === "answer") reply(held, 200, HEALTH);
      else if (first === "503") reply(held, 503, { error: "starting" });
      else held.req.socket.destroy();
    });
    const health = observe(server.url);
    if (first === "held") await settle(() => server.seen.length === 1, "the first read");
    else await settle(() => health.state().fetchStatus === "idle", "the first read to end");

    report_unreachable(server.url);
    report_unreachable(`${server.url}/`);
    // A report reads Health at once, not at the next poll.
    expect(health.reads()).toBe(1 + started);
    expect(health.state().fetchStatus).toBe(first === "held" || started > 0 ? "fetching" : "idle");

    await settle(() => server.seen.length === 1 + started, "the reads to reach the computer");
    for (const held of server.seen) if (!held.res.headersSent && !held.closed) reply(held, 200, HEALTH);
    await settle(() => health.state().fetchStatus === "idle", "the reads to end");
    expect(health.reads()).toBe(1 + started);
    expect(server.seen).toHaveLength(1 + started);
    expect(health.state().status).toBe(status);
  });

  it.each([
    { label: "a request it answers is its return: the Health it gave last shows at once, and is read again", answers: true },
    { label: "a request without an answer leaves it offline, and reads nothing more", answers: false },
  ])("a computer shown offline: $label", async ({ answers }) => {
    let phase: "up" | "away" | "back" = "up";
    const server = await computer((held) => {
      if (phase === "up") return reply(held, 200, HEALTH);
      if (phase === "away") return held.req.socket.destroy();
      // Back, its Health reads stay unanswered: only the request can tell.
      if (held.path === "/sessions") reply(held, 200, { sessions: [] });
    });
    const health = observe(server.url);
    await settle(() => health.state().status === "success" && health.state().fetchStatus === "idle", "the first read");
    phase = "away";
    report_unreachable(server.url);
    await settle(() => health.state().status === "error" && health.state().fetchStatus === "idle", "the read that finds it away");
    const reads = health.reads();
    if (answers) phase = "back";
    if (answers) await daemon_json(server.url, "/sessions");
    else await expect(daemon_json(server.url, "/sessions")).rejects.toThrow();
    expect(health.state().status).toBe(answers ? "success" : "error");
    if (answers) expect(health.state().data).toEqual(HEALTH);
    expect(health.reads()).toBe(reads + (answers ? 1 : 0));
    const waiting = (h: Held) => h.path === "/health" && !h.res.headersSent && !h.closed;
    if (answers) await settle(() => server.seen.some(waiting), "the read to reach the computer");
    for (const held of server.seen) if (!held.res.headersSent && !held.closed) reply(held, 200, HEALTH);
    await settle(() => health.state().fetchStatus === "idle", "the reads to end");
  });

  it("a computer whose Health answered an HTTP error keeps it when a request it answers follows one it did not", async () => {
    let phase: "up" | "starting" | "cut" | "back" = "up";
    const server = await computer((held) => {
      if (held.path === "/health") return phase === "up" ? reply(held, 200, HEALTH) : reply(held, 503, { error: "starting" });
      if (phase === "cut") return held.req.socket.destroy();
      reply(held, 200, { sessions: [] });
    });
    const health = observe(server.url);
    await settle(() => health.state().status === "success" && health.state().fetchStatus === "idle", "the first read");
    phase = "starting";
    await client.refetchQueries({ queryKey: health_query_key(server.url) });
    expect(health.state().status).toBe("error");
    phase = "cut";
    await expect(daemon_json(server.url, "/sessions")).rejects.toThrow();
    phase = "back";
    const reads = health.reads();
    await daemon_json(server.url, "/sessions");
    // The daemon said what it is doing: an answer elsewhere does not undo it, only a new read may.
    expect(health.state().status).toBe("error");
    expect(health.reads()).toBe(reads + 1);
    await settle(() => health.state().fetchStatus === "idle", "the read to end");
    expect(health.state().status).toBe("error");
  });

  it("reads only the Health of the computer reported, and creates none for a computer without one", async () => {
    const reported = await computer((held) => reply(held, 200, HEALTH));
    const other = await computer((held) => reply(held, 200, HEALTH));
    const unknown = await computer((held) => reply(held, 200, HEALTH));
    const first = observe(reported.url);
    const second = observe(other.url);
    const idle = () => [first, second].every((h) => h.state().status === "success" && h.state().fetchStatus === "idle");
    await settle(idle, "the first reads");
    report_unreachable(reported.url);
    report_unreachable(unknown.url);
    report_unreachable("");
    expect(first.reads()).toBe(2);
    expect(second.reads()).toBe(1);
    await settle(idle, "the read to end");
    expect(client.getQueryCache().findAll().map((q) => q.queryKey)).toEqual([health_query_key(reported.url), health_query_key(other.url)]);
    expect(unknown.seen).toEqual([]);
  });
});

describe("the daemon's return", () => {
  /** Counts the calls of a return follower of `url`. */
  function counting(url: string) {
    let calls = 0;
    const stop = follow_return(url, () => void calls++);
    return { calls: () => calls, stop };
  }

  it("is told once when a request is answered after one got no answer, and not for answers in a row", async () => {
    const server = await computer((held, i) => (i === 1 ? held.req.socket.destroy() : reply(held, 200, {})));
    const other = await computer((held) => reply(held, 200, {}));
    const back = counting(server.url);
    const elsewhere = counting(other.url);
    await daemon_json(server.url, "/sessions");
    expect(back.calls()).toBe(0);
    await expect(daemon_json(server.url, "/sessions")).rejects.toThrow();
    expect(back.calls()).toBe(0);
    await daemon_json(server.url, "/sessions");
    expect(back.calls()).toBe(1);
    await daemon_json(server.url, "/sessions");
    expect(back.calls()).toBe(1);
    expect(elsewhere.calls()).toBe(0);
    back.stop();
    seen_silent(server.url);
    seen_alive(server.url);
    expect(back.calls()).toBe(1);
    elsewhere.stop();
  });

  it("brings a stream waiting in its back-off back when Health answers", async () => {
    let up = false;
    const server = await computer((held) => {
      if (held.path === "/health") return up ? reply(held, 200, HEALTH) : held.req.socket.destroy();
      if (!up) return held.req.socket.destroy();
      held.res.writeHead(200, { "Content-Type": "text/event-stream" });
      held.res.write(": connected\n\n");
    });
    // A first delay far beyond the test's patience: only the return can bring it back in time.
    const stream = new EventStream(`${server.url}/events`, { ...stream_options(server.url), resumeParam: "after", retry: 600_000 });
    try {
      await settle(() => server.seen.length === 1 && stream.readyState === CONNECTING && server.seen[0].closed, "the first attempt to fail");
      await read_health(server.url).catch(() => {});
      up = true;
      const asked = server.seen.length;
      await read_health(server.url);
      await settle(() => stream.readyState === OPEN, "the stream to open");
      expect(server.seen.slice(asked).map((h) => h.path)).toEqual(["/health", "/events"]);
    } finally {
      stream.close();
    }
  });

  it("wakes a stream woken in vain again only after Health found the computer away in between", async () => {
    let health = false;
    let events = false;
    const server = await computer((held) => {
      if (held.path === "/health") return health ? reply(held, 200, HEALTH) : held.req.socket.destroy();
      if (!events) return held.req.socket.destroy();
      held.res.writeHead(200, { "Content-Type": "text/event-stream" });
      held.res.write(": connected\n\n");
    });
    const stream = new EventStream(`${server.url}/events`, { ...stream_options(server.url), retry: 600_000 });
    const attempts = () => server.seen.filter((h) => h.path === "/events").length;
    try {
      await settle(() => attempts() === 1 && server.seen[0].closed && stream.readyState === CONNECTING, "the first attempt to fail");
      health = true;
      await read_health(server.url);
      await settle(() => attempts() === 2 && server.seen.at(-1)!.closed, "the woken attempt to fail");
      // Health answering while the stream fails on its own does not wake it again.
      await read_health(server.url);
      await new Promise((r) => setTimeout(r, 50));
      expect(attempts()).toBe(2);
      // Away, then back: this return wakes it.
      health = false;
      await read_health(server.url).catch(() => {});
      health = true;
      events = true;
      await read_health(server.url);
      await settle(() => stream.readyState === OPEN, "the stream to open");
      expect(attempts()).toBe(3);
    } finally {
      stream.close();
    }
  });

  it("is forgotten with a removed address: its failed reads and its silence", async () => {
    const server = await computer((held) => (held.path === "/health" ? held.req.socket.destroy() : reply(held, 200, {})));
    const back = counting(server.url);
    for (let i = 0; i < 4; i++) await read_health(server.url).catch(() => {});
    expect(health_interval(server.url, true)).toBe(12_000);
    forget_reachability(server.url);
    expect(health_interval(server.url, true)).toBe(HEALTH_INTERVAL_MS);
    await read_health(server.url).catch(() => {});
    expect(health_interval(server.url, true)).toBe(2_000);
    forget_reachability(server.url);
    await daemon_json(server.url, "/sessions");
    expect(back.calls()).toBe(0);
    back.stop();
  });
});

describe("a Health read that runs out of time while the computer shows life", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  });

  const KEPT = { ...HEALTH, version: "kept" };
  it.each([
    { label: "a request answered during the read", during: true, kind: "request", kept: true },
    { label: "bytes on a stream during the read", during: true, kind: "stream", kept: true },
    { label: "a request answered only before the read", during: false, kind: "request", kept: false },
  ])("with $label keeps the last Health: $kept", async ({ during, kind, kept }) => {
    const server = await computer((held) => {
      if (held.path !== "/health") reply(held, 200, {});
    });
    const life = () => (kind === "request" ? daemon_json(server.url, "/sessions") : Promise.resolve(stream_options(server.url).onAlive()));
    if (!during) await life();
    // The read starts on a later millisecond than what came before it.
    const now = Date.now();
    while (Date.now() === now) await new Promise((r) => setImmediate(r));
    const read = outcome(read_health(server.url, undefined, () => KEPT));
    await settle(() => server.seen.some((h) => h.path === "/health"), "the read");
    if (during) await life();
    await vi.advanceTimersByTimeAsync(HEALTH_TIMEOUT_MS);
    await settle(() => read.settled, "the read to end");
    if (kept) {
      expect(read.value).toBe(KEPT);
      expect(health_interval(server.url, true)).toBe(HEALTH_INTERVAL_MS);
    } else {
      expect((read.error as Error).message).toBe("qeld did not answer in time");
      expect(health_interval(server.url, true)).toBe(2_000);
    }
  });

  it("fails as usual when the computer never answered Health before", async () => {
    const server = await computer((held) => {
      if (held.path !== "/health") reply(held, 200, {});
    });
    const read = outcome(read_health(server.url, undefined, () => undefined));
    await settle(() => server.seen.length === 1, "the read");
    await daemon_json(server.url, "/sessions");
    await vi.advanceTimersByTimeAsync(HEALTH_TIMEOUT_MS);
    await settle(() => read.settled, "the read to end");
    expect((read.error as Error).message).toBe("qeld did not answer in time");
  });
});
