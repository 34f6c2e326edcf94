import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CLOSED, CONNECTING, EventStream, MAX_IDLE_MS, MIN_RETRY_MS, OPEN, type EventStreamOptions } from "./event-stream";
import { daemon_fetch, stream_options } from "./client";
import { dead_url, loopback, open_stream, reply, settle, type Held, type Loopback } from "./loopback";
import { set_unreachable_reporter } from "./reachability";

interface Call {
  url: string;
  headers: Headers;
  init: RequestInit;
  at: number;
}

/** A server-sent-events body the test writes into. */
function body(status = 200, type = "text/event-stream; charset=utf-8") {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const stream = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
  const encoder = new TextEncoder();
  return {
    response: new Response(stream, { status, headers: { "Content-Type": type } }),
    push: (text: string) => controller.enqueue(encoder.encode(text)),
    bytes: (bytes: Uint8Array) => controller.enqueue(bytes),
    end: () => controller.close(),
  };
}

type Answer = () => Response | Promise<Response>;

function server() {
  const calls: Call[] = [];
  const answers: Answer[] = [];
  const fetch = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    calls.push({ url: String(input), headers: new Headers(init.headers), init, at: Date.now() });
    const answer = answers.shift();
    if (!answer) return new Promise<Response>(() => {});
    return answer();
  });
  return { calls, answers, fetch: fetch as unknown as typeof globalThis.fetch };
}

const refuse: Answer = () => Promise.reject(new TypeError("Failed to fetch"));
const flush = () => vi.advanceTimersByTimeAsync(0);

function open(url: string, srv: ReturnType<typeof server>, options: EventStreamOptions = {}) {
  const stream = new EventStream(url, { fetch: srv.fetch, ...options });
  const errors: string[] = [];
  stream.onerror = (e) => errors.push(e.message);
  return { stream, errors };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("EventStream", () => {
  it("delivers events to listeners of their type in registration order", async () => {
    const srv = server();
    const b = body();
    srv.answers.push(() => b.response);
    const { stream } = open("http://d/events", srv);
    const seen: string[] = [];
    stream.addEventListener("message", (e) => seen.push(`1:${e.data}`));
    stream.addEventListener("message", (e) => seen.push(`2:${e.data}`));
    stream.addEventListener("task", (e) => seen.push(`task:${e.data}@${e.lastEventId}`));
    let opened = 0;
    stream.onopen = () => opened++;
    await flush();
    expect(stream.readyState).toBe(OPEN);
    expect(opened).toBe(1);
    b.push("data: a\ndata: b\n\nevent: task\nid: 3\ndata: {\"x\":1}\n\n");
    await flush();
    expect(seen).toEqual(["1:a\nb", "2:a\nb", 'task:{"x":1}@3']);
    expect(stream.lastEventId).toBe("3");
    const call = srv.calls[0];
    expect(call.headers.get("Accept")).toBe("text/event-stream");
    expect(call.init.cache).toBe("no-store");
    expect(call.init.redirect).toBe("error");
    stream.close();
  });

  it("decodes UTF-8 split across chunks", async () => {
    const srv = server();
    const b = body();
    srv.answers.push(() => b.response);
    const { stream } = open("http://d/events", srv);
    const seen: string[] = [];
    stream.addEventListener("message", (e) => seen.push(e.data));
    await flush();
    const bytes = new TextEncoder().encode("data: héllo ✓\n\n");
    b.bytes(bytes.slice(0, 8));
    b.bytes(bytes.slice(8, 17));
    b.bytes(bytes.slice(17));
    await flush();
    expect(seen).toEqual(["héllo ✓"]);
    stream.close();
  });

  it("backs off from a retry field, doubling to the maximum, and resets after reconnecting", async () => {
    const srv = server();
    const first = body();
    const later = body();
    srv.answers.push(() => first.response, refuse, refuse, refuse, () => later.response, refuse);
    const { stream, errors } = open("http://d/events", srv);
    await flush();
    first.push("retry: 5000\nid: 1\ndata: x\n\n");
    await flush();
    first.end();
    await vi.advanceTimersByTimeAsync(70_000);
    expect(srv.calls).toHaveLength(5);
    expect(stream.readyState).toBe(OPEN);
    const ended = Date.now();
    later.end();
    await vi.advanceTimersByTimeAsync(999);
    expect(srv.calls).toHaveLength(5);
    await vi.advanceTimersByTimeAsync(1);
    expect(srv.calls).toHaveLength(6);
    const gaps = srv.calls.slice(1, 5).map((c, i) => c.at - srv.calls[i].at);
    expect(gaps).toEqual([5000, 10_000, 20_000, 30_000]);
    expect(srv.calls[5].at - ended).toBe(1000);
    expect(errors.slice(0, 2)).toEqual(["stream ended", "Failed to fetch"]);
    stream.close();
  });

  it("never reconnects faster than the floor, even when told retry: 0", async () => {
    const srv = server();
    const b = body();
    srv.answers.push(() => b.response, refuse, refuse);
    const { stream } = open("http://d/events", srv);
    await flush();
    b.push("retry: 0\n\n");
    await flush();
    b.end();
    await vi.advanceTimersByTimeAsync(MIN_RETRY_MS - 1);
    expect(srv.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(srv.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(2 * MIN_RETRY_MS);
    expect(srv.calls).toHaveLength(3);
    stream.close();
  });

  it("never waits longer than the largest delay, whatever retry the daemon asks for", async () => {
    // A day, and a value past what a timer can hold (which would fire at once).
    for (const asked of ["86400000", "99999999999999999999"]) {
      const srv = server();
      const b = body();
      srv.answers.push(() => b.response, refuse, refuse);
      const { stream } = open("http://d/events", srv);
      await flush();
      b.push(`retry: ${asked}\n\n`);
      await flush();
      b.end();
      await vi.advanceTimersByTimeAsync(29_999);
      expect(srv.calls).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(srv.calls).toHaveLength(2);
      await vi.advanceTimersByTimeAsync(30_000);
      expect(srv.calls).toHaveLength(3);
      stream.close();
    }
  });

  it("resumes with the after parameter, replacing the one it was created with", async () => {
    const srv = server();
    const b = body();
    let token = "t1";
    srv.answers.push(() => b.response, refuse);
    const { stream } = open("http://d/events?after=7&x=y", srv, {
      resumeParam: "after",
      headers: () => ({ Authorization: `Bearer ${token}` }),
    });
    await flush();
    b.push("id: 42\ndata: a\n\n");
    await flush();
    token = "t2";
    b.end();
    await vi.advanceTimersByTimeAsync(1000);
    expect(srv.calls[0].url).toBe("http://d/events?after=7&x=y");
    const next = new URL(srv.calls[1].url);
    expect(next.searchParams.getAll("after")).toEqual(["42"]);
    expect(next.searchParams.get("x")).toBe("y");
    expect(srv.calls[1].headers.get("Authorization")).toBe("Bearer t2");
    expect(srv.calls[1].headers.has("Last-Event-ID")).toBe(false);
    stream.close();
  });

  it("resumes with Last-Event-ID when no resume parameter is set, also after an event without data", async () => {
    const srv = server();
    const b = body();
    srv.answers.push(() => b.response, refuse);
    const { stream } = open("http://d/events", srv);
    await flush();
    b.push("id: 5\ndata: a\n\nid: 6\n\n");
    await flush();
    b.end();
    await vi.advanceTimersByTimeAsync(1000);
    expect(srv.calls[1].url).toBe("http://d/events");
    expect(srv.calls[1].headers.get("Last-Event-ID")).toBe("6");
    stream.close();
  });

  it.each([
    { status: 404, type: "text/event-stream", fatal: true, text: "HTTP 404" },
    { status: 400, type: "text/event-stream", fatal: true, text: "HTTP 400" },
    { status: 302, type: "text/event-stream", fatal: true, text: "HTTP 302" },
    { status: 200, type: "application/json", fatal: true, text: "not an event stream" },
    { status: 503, type: "text/event-stream", fatal: false, text: "HTTP 503" },
    { status: 500, type: "text/event-stream", fatal: false, text: "HTTP 500" },
    { status: 429, type: "text/event-stream", fatal: false, text: "HTTP 429" },
  ])("status $status ($type) is fatal: $fatal", async ({ status, type, fatal, text }) => {
    const srv = server();
    srv.answers.push(() => new Response("", { status, headers: { "Content-Type": type } }));
    const { stream, errors } = open("http://d/events", srv);
    await flush();
    expect(errors).toEqual([text]);
    expect(stream.readyState).toBe(fatal ? CLOSED : CONNECTING);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(srv.calls.length > 1).toBe(!fatal);
    stream.close();
  });

  it("fails for good on a 2xx answer without a body", async () => {
    const srv = server();
    srv.answers.push(() => new Response(null, { status: 204 }));
    const { stream, errors } = open("http://d/events", srv);
    await flush();
    expect(errors).toEqual(["HTTP 204"]);
    expect(stream.closed).toBe(true);
  });

  it("closes on a 401 and reports it only to onUnauthorized", async () => {
    const srv = server();
    srv.answers.push(() => new Response("", { status: 401 }));
    const onUnauthorized = vi.fn();
    const { stream, errors } = open("http://d/events", srv, { onUnauthorized });
    await flush();
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
    expect(stream.closed).toBe(true);
    expect(errors).toEqual([]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(srv.calls).toHaveLength(1);
  });

  it("close ends a running wait at once and never reopens", async () => {
    const srv = server();
    srv.answers.push(refuse);
    const { stream } = open("http://d/events", srv);
    await flush();
    expect(vi.getTimerCount()).toBe(1);
    stream.close();
    await flush();
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(srv.calls).toHaveLength(1);
    expect(stream.readyState).toBe(CLOSED);
  });

  it("delivers nothing after close, even from the rest of a chunk", async () => {
    const srv = server();
    const b = body();
    srv.answers.push(() => b.response);
    const { stream } = open("http://d/events", srv);
    const seen: string[] = [];
    stream.addEventListener("message", (e) => {
      seen.push(e.data);
      stream.close();
    });
    await flush();
    b.push("data: 1\n\ndata: 2\n\n");
    await flush();
    expect(seen).toEqual(["1"]);
    expect(srv.calls[0].init.signal?.aborted).toBe(true);
  });

  it("keeps calling the other listeners when one throws", async () => {
    const srv = server();
    const b = body();
    srv.answers.push(() => b.response);
    const { stream } = open("http://d/events", srv);
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: string[] = [];
    stream.addEventListener("message", () => {
      throw new Error("boom");
    });
    stream.addEventListener("message", (e) => seen.push(e.data));
    await flush();
    b.push("data: ok\n\n");
    await flush();
    expect(seen).toEqual(["ok"]);
    expect(spy).toHaveBeenCalled();
    spy.mockRestore();
    stream.close();
  });

  it("removeEventListener stops delivery to that listener", async () => {
    const srv = server();
    const b = body();
    srv.answers.push(() => b.response);
    const { stream } = open("http://d/events", srv);
    const seen: string[] = [];
    const listener = (e: { data: string }) => seen.push(e.data);
    stream.addEventListener("message", listener);
    await flush();
    b.push("data: 1\n\n");
    await flush();
    stream.removeEventListener("message", listener);
    b.push("data: 2\n\n");
    await flush();
    expect(seen).toEqual(["1"]);
    stream.close();
  });
});

describe("EventStream and a daemon on a loopback socket", () => {
  // Timers are fake so that the idle limit and the reconnect waits pass when the test says;
  // the socket is real, so what the stream hears is what a daemon sends.
  const IDLE_MS = 5_000;
  const RETRY_MS = 1_000;
  let servers: Loopback[] = [];
  let streams: EventStream[] = [];

  beforeEach(() => {
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  });
  afterEach(async () => {
    for (const s of streams) s.close();
    await Promise.all(servers.map((s) => s.close()));
    servers = [];
    streams = [];
  });

  async function daemon(handle: (held: Held, index: number) => void) {
    const server = await loopback(handle);
    servers.push(server);
    return server;
  }

  /** A stream over the real fetch that counts its attempts, the chunks it read and its drops. */
  function follow(url: string, options: EventStreamOptions = {}) {
    let attempts = 0;
    let chunks = 0;
    let dropped = 0;
    const counting: typeof fetch = async (input, init) => {
      attempts++;
      const response = await fetch(input, init);
      if (!response.body) return response;
      const counted = response.body.pipeThrough(
        new TransformStream<Uint8Array, Uint8Array>({
          transform(chunk, out) {
            chunks++;
            out.enqueue(chunk);
          },
        }),
      );
      return new Response(counted, { status: response.status, headers: response.headers });
    };
    const stream = new EventStream(url, { retry: RETRY_MS, idleMs: IDLE_MS, onDropped: () => dropped++, ...options, fetch: counting });
    streams.push(stream);
    const errors: string[] = [];
    stream.onerror = (e) => errors.push(e.message);
    return { stream, errors, attempts: () => attempts, chunks: () => chunks, dropped: () => dropped };
  }

  it("stays open while keep-alive comments come more often than the idle limit, and drops once they stop", async () => {
    const server = await daemon(open_stream);
    const s = follow(`${server.url}/events`);
    await settle(() => s.stream.readyState === OPEN, "the stream to open");
    // Keep-alives at a pace whose double stays under the limit: the limit is the idle limit itself.
    for (let i = 1; i <= 4; i++) {
      await vi.advanceTimersByTimeAsync(IDLE_MS / 2 - 1);
      server.seen[0].res.write(": keep-alive\n\n");
      await settle(() => s.chunks() === i || s.errors.length > 0, `comment ${i}`);
      expect(s.errors).toEqual([]);
    }
    await vi.advanceTimersByTimeAsync(IDLE_MS - 1);
    expect(s.errors).toEqual([]);
    expect(s.dropped()).toBe(0);
    expect(s.attempts()).toBe(1);
    expect(s.stream.readyState).toBe(OPEN);
    expect(server.seen[0].closed).toBe(false);

    await vi.advanceTimersByTimeAsync(1);
    await settle(() => s.errors.length === 1, "the silence to be noticed");
    expect(s.errors).toEqual(["no data from the daemon"]);
    expect(s.dropped()).toBe(1);
    await settle(() => server.seen[0].closed, "the silent connection to be given up");
  });

  it("restarts the idle limit on events as well, and heeds it again on the next attempt", async () => {
    const server = await daemon((held) => (open_stream(held), held.res.write(": connected\n\n: keep-alive\n\n")));
    const s = follow(`${server.url}/events`);
    const seen: string[] = [];
    s.stream.addEventListener("message", (e) => seen.push(e.data));
    await settle(() => s.stream.readyState === OPEN && s.chunks() === 1, "the stream to open with its comments");
    await vi.advanceTimersByTimeAsync(IDLE_MS / 2 - 1);
    server.seen[0].res.write("id: 1\ndata: a\n\n");
    await settle(() => seen.length === 1 || s.errors.length > 0, "the event");
    expect(s.errors).toEqual([]);
    await vi.advanceTimersByTimeAsync(IDLE_MS - 1);
    expect(s.errors).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await settle(() => s.errors.length === 1, "the silence to be noticed");

    await vi.advanceTimersByTimeAsync(RETRY_MS);
    await settle(() => server.seen.length === 2 && s.stream.readyState === OPEN, "the reconnect");
    expect(server.seen[1].req.headers["last-event-id"]).toBe("1");
    await vi.advanceTimersByTimeAsync(IDLE_MS);
    await settle(() => s.errors.length === 2, "the second silence to be noticed");
    expect(s.errors).toEqual(["no data from the daemon", "no data from the daemon"]);
    expect(s.dropped()).toBe(2);
  });

  it.each([
    { label: "a refused connection", serve: null, silent: false, text: "fetch failed", dropped: true, fatal: false },
    { label: "a stream the daemon ends", serve: (h: Held) => (open_stream(h), h.res.end(": bye\n\n")), silent: false, text: "stream ended", dropped: true, fatal: false },
    { label: "a socket cut before any answer", serve: (h: Held) => h.req.socket.destroy(), silent: false, text: "fetch failed", dropped: true, fatal: false },
    { label: "a stream silent after comments", serve: (h: Held) => (open_stream(h), h.res.write(": hi\n\n: hi\n\n")), silent: true, text: "no data from the daemon", dropped: true, fatal: false },
    { label: "a 503", serve: (h: Held) => reply(h, 503), silent: false, text: "HTTP 503", dropped: false, fatal: false },
    { label: "a 429", serve: (h: Held) => reply(h, 429), silent: false, text: "HTTP 429", dropped: false, fatal: false },
    { label: "a 404", serve: (h: Held) => reply(h, 404), silent: false, text: "HTTP 404", dropped: false, fatal: true },
  ])("$label fails with $text (dropped: $dropped)", async ({ serve, silent, text, dropped, fatal }) => {
    const server = serve ? await daemon(serve) : null;
    const s = follow(`${server?.url ?? (await dead_url())}/events`);
    if (silent) {
      await settle(() => server!.seen.length === 1 && s.chunks() === 1, "the request and its comment");
      await vi.advanceTimersByTimeAsync(IDLE_MS - 1);
      expect(s.errors).toEqual([]);
      expect(s.dropped()).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
    }
    await settle(() => s.errors.length === 1, "the failure");
    expect(s.errors).toEqual([text]);
    expect(s.dropped()).toBe(dropped ? 1 : 0);
    if (silent) await settle(() => server!.seen[0].closed, "the silent request to be given up");

    await vi.advanceTimersByTimeAsync(RETRY_MS);
    if (fatal) {
      expect(s.stream.readyState).toBe(CLOSED);
      await vi.advanceTimersByTimeAsync(60_000);
      expect(s.attempts()).toBe(1);
    } else {
      await settle(() => s.attempts() === 2, "the reconnect");
      if (server) await settle(() => server.seen.length === 2, "the second request");
    }
  });
  it("heeds the idle limit for a request without an answer once an earlier connection showed comments", async () => {
    const server = await daemon((held, i) => {
      if (i === 0) (open_stream(held), held.res.end(": connected\n\n"));
    });
    const s = follow(`${server.url}/events`);
    await settle(() => s.errors.length === 1, "the first connection to end");
    expect(s.errors).toEqual(["stream ended"]);
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    await settle(() => server.seen.length === 2, "the second request");
    await vi.advanceTimersByTimeAsync(IDLE_MS - 1);
    expect(s.errors).toEqual(["stream ended"]);
    await vi.advanceTimersByTimeAsync(1);
    await settle(() => s.errors.length === 2, "the silence to be noticed");
    expect(s.errors).toEqual(["stream ended", "no data from the daemon"]);
    await settle(() => server.seen[1].closed, "the silent request to be given up");
  });

  // A daemon owes no keep-alive: one that sends none is not taken for gone, however quiet it is.
  it.each([
    { label: "an open stream that hears nothing but events", serve: (h: Held) => (open_stream(h), h.res.write("id: 1\ndata: a\n\n")) },
    { label: "an open stream that hears nothing at all", serve: open_stream },
    { label: "an open stream that heard only a greeting comment", serve: (h: Held) => (open_stream(h), h.res.write(": connected\n\n")) },
  ])("without comments again and again, $label stays as it is past the idle limit", async ({ serve }) => {
    const server = await daemon(serve);
    const s = follow(`${server.url}/events`);
    await settle(() => server.seen.length === 1, "the request");
    await vi.advanceTimersByTimeAsync(IDLE_MS * 10);
    expect(s.errors).toEqual([]);
    expect(s.dropped()).toBe(0);
    expect(s.attempts()).toBe(1);
    expect(server.seen[0].closed).toBe(false);
  });

  // A daemon owes no pace of keep-alives: the limit follows the gaps it showed, twice the longest,
  // never under the idle limit and never over the largest one.
  it.each([
    { label: "every 15 s", gap: 15_000, limit: 30_000 },
    { label: "every 30 s", gap: 30_000, limit: 60_000 },
    { label: "every 90 s", gap: 90_000, limit: MAX_IDLE_MS },
  ])("with a greeting and keep-alives $label, a stream stays open while they come and drops $limit ms after the last", async ({ gap, limit }) => {
    const server = await daemon((held) => (open_stream(held), held.res.write(": connected\n\n")));
    const s = follow(`${server.url}/events`, { idleMs: 28_000 });
    await settle(() => s.stream.readyState === OPEN && s.chunks() === 1, "the greeting");
    for (let i = 2; i <= 8; i++) {
      await vi.advanceTimersByTimeAsync(gap);
      server.seen[0].res.write(": keep-alive\n\n");
      await settle(() => s.chunks() === i || s.errors.length > 0, `keep-alive ${i}`);
    }
    expect(s.errors).toEqual([]);
    expect(s.attempts()).toBe(1);
    await vi.advanceTimersByTimeAsync(limit - 1);
    expect(s.errors).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await settle(() => s.errors.length === 1, "the silence to be noticed");
    expect(s.errors).toEqual(["no data from the daemon"]);
    expect(s.dropped()).toBe(1);
  });

  it("gives up a request that gets no headers within the idle limit, though no comment came yet, and retries it through its back-off", async () => {
    const server = await daemon(() => {});
    const s = follow(`${server.url}/events`);
    await settle(() => server.seen.length === 1, "the request");
    await vi.advanceTimersByTimeAsync(IDLE_MS - 1);
    expect(s.errors).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await settle(() => s.errors.length === 1, "the silence to be noticed");
    expect(s.errors).toEqual(["no data from the daemon"]);
    expect(s.dropped()).toBe(1);
    await settle(() => server.seen[0].closed, "the silent request to be given up");
    // Back-off: the first delay, then twice that after the next silent attempt.
    await vi.advanceTimersByTimeAsync(RETRY_MS - 1);
    expect(server.seen.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await settle(() => server.seen.length === 2, "the second request");
    await vi.advanceTimersByTimeAsync(IDLE_MS);
    await settle(() => s.errors.length === 2, "the second silence");
    await vi.advanceTimersByTimeAsync(2 * RETRY_MS - 1);
    expect(server.seen.length).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    await settle(() => server.seen.length === 3, "the third request");
  });

  describe("when the daemon is back", () => {
    /** A stream whose daemon's return the test announces. */
    function returning(url: string, options: EventStreamOptions = {}) {
      let subscribed = 0;
      const retries = new Map<(silentSince?: number) => void, () => void>();
      const followReturn = (retry: (silentSince?: number) => void, gone: () => void) => {
        subscribed++;
        retries.set(retry, gone);
        return () => void retries.delete(retry);
      };
      const s = follow(url, { ...options, followReturn });
      return {
        ...s,
        back: (silentSince?: number) => [...retries.keys()].forEach((r) => r(silentSince)),
        away: () => [...retries.values()].forEach((g) => g()),
        subscribed: () => subscribed,
        followed: () => retries.size,
      };
    }

    it("a stream waiting in its back-off tries at once, and its next wait starts from the first delay", async () => {
      let up = false;
      const server = await daemon((held) => (up ? (open_stream(held), held.res.end(": bye\n\n")) : held.req.socket.destroy()));
      const s = returning(`${server.url}/events`);
      // Failed attempts after 1, 2, 4 and 8 s of waiting: the wait is now 16 s.
      for (const wait of [0, RETRY_MS, 2 * RETRY_MS, 4 * RETRY_MS, 8 * RETRY_MS]) {
        await vi.advanceTimersByTimeAsync(wait);
        await settle(() => s.errors.length === s.attempts() && s.attempts() === server.seen.length, "the attempt to fail");
      }
      expect(s.attempts()).toBe(5);
      up = true;
      await vi.advanceTimersByTimeAsync(1_000);
      expect(s.attempts()).toBe(5);
      s.back();
      await settle(() => s.attempts() === 6 && s.errors.length === 6, "the attempt made at once");
      expect(s.errors.at(-1)).toBe("stream ended");
      // The stream ended again: it waits the first delay, not 32 s.
      await vi.advanceTimersByTimeAsync(RETRY_MS - 1);
      expect(s.attempts()).toBe(6);
      await vi.advanceTimersByTimeAsync(1);
      await settle(() => s.attempts() === 7, "the attempt after the first delay");
    });

    it("an attempt still without an answer is given up for a new one at once, with no failure told", async () => {
      const server = await daemon((held, i) => {
        if (i > 0) (open_stream(held), held.res.write(": connected\n\n: keep-alive\n\n"));
      });
      const s = returning(`${server.url}/events`);
      await settle(() => server.seen.length === 1, "the request");
      s.back();
      await settle(() => server.seen.length === 2 && s.stream.readyState === OPEN && s.chunks() === 1, "the new attempt to open with its comment");
      await settle(() => server.seen[0].closed, "the first request to be given up");
      expect(s.errors).toEqual([]);
      expect(s.dropped()).toBe(0);
      // Once open with keep-alives, its silence rule watches its connection: it is left as it is.
      s.back();
      await vi.advanceTimersByTimeAsync(RETRY_MS * 4);
      expect(server.seen.length).toBe(2);
      expect(server.seen[1].closed).toBe(false);
      expect(s.stream.readyState).toBe(OPEN);
    });

    it("an open stream that has shown no keep-alives starts a new connection, resuming where it stopped, with no failure told", async () => {
      // Its first connection was lost on the way while the daemon was away: nothing more comes.
      const server = await daemon((held, i) => (open_stream(held), i === 0 && held.res.write("id: 7\ndata: a\n\n")));
      const s = returning(`${server.url}/events`, { resumeParam: "after" });
      const seen: string[] = [];
      s.stream.addEventListener("message", (e) => seen.push(e.data));
      await settle(() => s.stream.readyState === OPEN && seen.length === 1, "the stream to open with its event");
      s.back();
      await settle(() => server.seen.length === 2 && s.stream.readyState === OPEN, "a new connection");
      await settle(() => server.seen[0].closed, "the old connection to be given up");
      expect(server.seen[1].query.get("after")).toBe("7");
      expect(s.errors).toEqual([]);
      expect(s.dropped()).toBe(0);
      // Without a return, however long it stays quiet, it is left as it is.
      await vi.advanceTimersByTimeAsync(IDLE_MS * 10);
      expect(server.seen.length).toBe(2);
      expect(server.seen[1].closed).toBe(false);
    });

    it("an open stream without keep-alives that opened after its daemon was found silent keeps its connection on the return; one opened before starts anew", async () => {
      const server = await daemon((held) => open_stream(held));
      const s = returning(`${server.url}/events`, { resumeParam: "after" });
      await settle(() => s.stream.readyState === OPEN, "the stream to open");
      // A request older than this connection failed late and the daemon then answered it again.
      s.back(Date.now() - 1);
      await vi.advanceTimersByTimeAsync(RETRY_MS * 4);
      expect(server.seen.length).toBe(1);
      expect(server.seen[0].closed).toBe(false);
      // Found silent once it was open: the connection may have been lost on the way meanwhile.
      await vi.advanceTimersByTimeAsync(10);
      s.back(Date.now());
      await settle(() => server.seen.length === 2 && s.stream.readyState === OPEN, "a new connection");
      s.stream.close();
    });

    it("a stream whose attempt fails again once woken goes back to its back-off, however often the daemon answers, until it opens", async () => {
      let up = false;
      const server = await daemon((held) => (up ? (open_stream(held), held.res.write(": hi\n\n")) : held.req.socket.destroy()));
      const s = returning(`${server.url}/events`);
      await settle(() => s.errors.length === 1, "the first attempt to fail");
      s.back();
      await settle(() => s.errors.length === 2, "the woken attempt to fail");
      for (let i = 0; i < 5; i++) s.back();
      await vi.advanceTimersByTimeAsync(RETRY_MS - 1);
      expect(s.attempts()).toBe(2);
      await vi.advanceTimersByTimeAsync(1);
      await settle(() => s.errors.length === 3, "the attempt after the first delay");
      up = true;
      await vi.advanceTimersByTimeAsync(2 * RETRY_MS);
      await settle(() => s.stream.readyState === OPEN, "the stream to open");
      s.stream.close();
    });

    it("a stream woken in vain is woken again by a later return once the daemon was found away in between", async () => {
      let up = false;
      const server = await daemon((held) => (up ? (open_stream(held), held.res.write(": hi\n\n")) : held.req.socket.destroy()));
      const s = returning(`${server.url}/events`);
      await settle(() => s.errors.length === 1, "the first attempt to fail");
      s.back();
      await settle(() => s.errors.length === 2, "the woken attempt to fail");
      // No timer runs from here on: only a wake can make an attempt.
      up = true;
      s.back();
      await vi.advanceTimersByTimeAsync(0);
      expect(s.attempts()).toBe(2);
      s.away();
      s.back();
      await settle(() => s.attempts() === 3 && s.stream.readyState === OPEN, "the stream woken again to open");
      expect(s.errors).toHaveLength(2);
    });

    it("a woken stream whose daemon asked for a retry delay starts its back-off again from that delay", async () => {
      const server = await daemon((held, i) => (i === 0 ? (open_stream(held), held.res.end("retry: 3000\n\n")) : held.req.socket.destroy()));
      const s = returning(`${server.url}/events`);
      await settle(() => s.errors.length === 1, "the stream to end");
      await vi.advanceTimersByTimeAsync(3_000);
      await settle(() => s.errors.length === 2, "the attempt after the daemon's delay to fail");
      // Waiting 6 s now; the return wakes it.
      s.back();
      await settle(() => s.errors.length === 3, "the woken attempt to fail");
      await vi.advanceTimersByTimeAsync(2_999);
      expect(s.attempts()).toBe(3);
      await vi.advanceTimersByTimeAsync(1);
      await settle(() => s.errors.length === 4, "the attempt after the daemon's delay");
      await vi.advanceTimersByTimeAsync(5_999);
      expect(s.attempts()).toBe(4);
      await vi.advanceTimersByTimeAsync(1);
      await settle(() => s.attempts() === 5, "the attempt after twice that");
    });

    it("a stream its daemon ends as it opens is not woken by the answer its own drop asked for, so it keeps its delay rather than reconnecting in a loop", async () => {
      // The daemon is up all along: its Health answers, and it ends each event stream at once.
      const server = await daemon((held) => {
        if (held.path === "/health") return reply(held, 200, { apiVersion: 3, version: "1", features: [] });
        open_stream(held);
        held.res.end();
      });
      // Health read as the window reads it when something finds the daemon silent; its answer is
      // the daemon's return, told to the streams before the read ends.
      let answered = 0;
      set_unreachable_reporter((base) => void daemon_fetch(base, `${base}/health`).then((r) => r.text(), () => "").then(() => answered++));
      const turns = async () => {
        for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
      };
      try {
        const s = follow(`${server.url}/events`, { ...stream_options(server.url), retry: RETRY_MS, idleMs: IDLE_MS });
        // The first drop is taken for an absence: Health is asked, answers, and the stream tries at once.
        await settle(() => s.errors.length >= 2 && answered >= 2, "the woken attempt to end, and Health to answer again");
        await turns();
        expect(s.attempts()).toBe(2);
        // From then on it waits its delay between attempts, as for any stream that ends once open.
        await vi.advanceTimersByTimeAsync(RETRY_MS);
        await settle(() => s.attempts() === 3 && s.errors.length === 3 && answered === 3, "the attempt after the first delay");
        await turns();
        expect(s.attempts()).toBe(3);
      } finally {
        set_unreachable_reporter(null);
      }
    });

    it("an open stream without keep-alives that was woken once before is still started anew by a later return", async () => {
      let up = false;
      const server = await daemon((held) => (up ? open_stream(held) : held.req.socket.destroy()));
      const s = returning(`${server.url}/events`, { resumeParam: "after" });
      await settle(() => s.errors.length === 1, "the first attempt to fail");
      up = true;
      s.back();
      await settle(() => s.stream.readyState === OPEN && server.seen.length === 2, "the woken stream to open");
      // Found silent once it was open, and back: its connection may have been lost meanwhile.
      await vi.advanceTimersByTimeAsync(10);
      s.back(Date.now());
      await settle(() => server.seen.length === 3 && s.stream.readyState === OPEN, "a new connection");
      await settle(() => server.seen[1].closed, "the old connection to be given up");
      expect(s.errors).toHaveLength(1);
    });

    it("stops following the daemon's return once closed", async () => {
      const server = await daemon(() => {});
      const s = returning(`${server.url}/events`);
      expect([s.subscribed(), s.followed()]).toEqual([1, 1]);
      s.stream.close();
      expect(s.followed()).toBe(0);
      s.back();
      await vi.advanceTimersByTimeAsync(RETRY_MS * 4);
      expect(s.attempts()).toBe(1);
    });
  });
});
