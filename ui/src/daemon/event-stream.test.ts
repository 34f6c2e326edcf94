import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CLOSED, CONNECTING, EventStream, MIN_RETRY_MS, OPEN, type EventStreamOptions } from "./event-stream";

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
