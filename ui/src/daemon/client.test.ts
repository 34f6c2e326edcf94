import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, UnauthorizedError, api_error, auth_headers, daemon_fetch, daemon_json, set_client_hooks, STREAM_IDLE_MS, stream_options } from "./client";
import { UNAUTHORIZED_MESSAGE } from "./errors";
import { dead_url, loopback, reply, settle, type Loopback } from "./loopback";
import { set_unreachable_reporter, timeout_reason } from "./reachability";
import { NO_ANSWER_TEXT, within_time } from "./requests";

const BASE = "http://10.0.0.5:7777";

let requests: { url: string; init: RequestInit }[];
let answer: () => Response | Promise<Response>;

beforeEach(() => {
  requests = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      requests.push({ url, init });
      return answer();
    }),
  );
  set_client_hooks({ token: (base) => (base === BASE ? "secret" : undefined) });
});
afterEach(() => {
  vi.unstubAllGlobals();
  set_client_hooks({});
});

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

describe("api_error", () => {
  it.each([
    { status: 409, body: '{"error":"Busy","code":"tasks_running"}', message: "Busy", code: "tasks_running" },
    { status: 500, body: '{"error":"","code":""}', message: "HTTP 500", code: undefined },
    { status: 502, body: "<html>bad gateway</html>", message: "HTTP 502", code: undefined },
    { status: 400, body: "", message: "HTTP 400", code: undefined },
    { status: 403, body: '{"error":5,"code":7}', message: "HTTP 403", code: undefined },
    { status: 404, body: "[1]", message: "HTTP 404", code: undefined },
  ])("status $status, body $body", async ({ status, body, message, code }) => {
    const error = await api_error(new Response(body, { status }));
    expect(error).toBeInstanceOf(ApiError);
    expect(error.name).toBe("ApiError");
    expect(error.message).toBe(message);
    expect(error.status).toBe(status);
    expect(error.code).toBe(code);
    expect("code" in error).toBe(code !== undefined);
  });
});

describe("auth_headers", () => {
  it("adds the token of the base URL, taken without a trailing slash, and keeps other headers", () => {
    const headers = auth_headers(`${BASE}/`, { "Content-Type": "application/json" });
    expect(headers.get("Authorization")).toBe("Bearer secret");
    expect(headers.get("Content-Type")).toBe("application/json");
    expect(auth_headers("http://other:1").has("Authorization")).toBe(false);
  });

  it("sends no token before the hooks are installed", () => {
    set_client_hooks({});
    expect(auth_headers(BASE).has("Authorization")).toBe(false);
  });
});

describe("daemon_fetch and daemon_json", () => {
  it("refuses redirects and sends the credential", async () => {
    answer = () => json(200, { ok: true });
    await daemon_json(BASE, "/health", { method: "GET" });
    expect(requests[0].url).toBe(`${BASE}/health`);
    expect(requests[0].init.redirect).toBe("error");
    expect(new Headers(requests[0].init.headers).get("Authorization")).toBe("Bearer secret");
  });

  it("tells the unauthorized hook first, then fails with UnauthorizedError", async () => {
    const order: string[] = [];
    set_client_hooks({ unauthorized: (base) => order.push(`hook ${base}`) });
    answer = () => json(401, { error: "nope" });
    const failure = daemon_fetch(`${BASE}/`, `${BASE}/queue`).catch((e) => {
      order.push("error");
      throw e;
    });
    await expect(failure).rejects.toBeInstanceOf(UnauthorizedError);
    await expect(failure).rejects.toMatchObject({ name: "UnauthorizedError", message: UNAUTHORIZED_MESSAGE });
    expect(order).toEqual([`hook ${BASE}`, "error"]);
  });

  it("passes any other status back as it is", async () => {
    answer = () => json(404, { error: "gone" });
    const response = await daemon_fetch(BASE, `${BASE}/x`);
    expect(response.status).toBe(404);
  });

  it("fails with ApiError outside 200-299 and reads an unreadable success body as an empty object", async () => {
    answer = () => json(409, { error: "A turn is running", code: "tasks_running" });
    await expect(daemon_json(BASE, "/config")).rejects.toMatchObject({
      name: "ApiError",
      message: "A turn is running",
      status: 409,
      code: "tasks_running",
    });
    answer = () => new Response("not json", { status: 200 });
    await expect(daemon_json(BASE, "/config")).resolves.toEqual({});
  });

  it("passes a network failure through as the web view's own error", async () => {
    answer = () => Promise.reject(new TypeError("Failed to fetch"));
    await expect(daemon_json(BASE, "/health")).rejects.toThrow(TypeError);
  });
});

describe("stream_options", () => {
  it("gives fresh credential headers per attempt and the 401 hook of the base URL", () => {
    let token = "a";
    const seen: string[] = [];
    set_client_hooks({ token: () => token, unauthorized: (base) => seen.push(base) });
    const options = stream_options(BASE);
    expect(options.headers().get("Authorization")).toBe("Bearer a");
    token = "b";
    expect(options.headers().get("Authorization")).toBe("Bearer b");
    options.onUnauthorized();
    expect(seen).toEqual([BASE]);
  });
});

describe("daemon_fetch and a computer that does not answer", () => {
  let reports: string[];
  let server: Loopback;

  beforeEach(async () => {
    // The real fetch over a real socket: what counts is how the web view's own fetch fails.
    vi.unstubAllGlobals();
    reports = [];
    set_unreachable_reporter((base) => reports.push(base));
    server = await loopback((held) => {
      if (held.path === "/status/500") reply(held, 500, { error: "broken" });
      else if (held.path === "/status/200") reply(held, 200, { ok: true });
      else if (held.path === "/status/401") reply(held, 401, { error: "pair" });
      else if (held.path === "/cut") held.req.socket.destroy();
      // Anything else is held: the computer took the request and says nothing.
    });
  });
  afterEach(async () => {
    set_unreachable_reporter(null);
    await server.close();
  });

  type Abort = "none" | "own" | "own, before it left" | "own, with a reason" | "time-out" | "AbortSignal.timeout";
  /** The request's signal, and what gives up on the request once the computer holds it. */
  const signal_for = (abort: Abort) => {
    if (abort === "none") return { signal: undefined, after: async () => {} };
    if (abort === "AbortSignal.timeout") return { signal: AbortSignal.timeout(20), after: async () => {} };
    const controller = new AbortController();
    if (abort === "own, before it left") controller.abort();
    const after = async () => {
      if (controller.signal.aborted) return;
      await settle(() => server.seen.length === 1, "the request to reach the computer");
      controller.abort(abort === "own" ? undefined : abort === "time-out" ? timeout_reason() : new Error("view closed"));
    };
    return { signal: controller.signal, after };
  };

  it.each([
    { label: "a refused connection", path: null, abort: "none" as Abort, reported: true },
    { label: "a cut connection", path: "/cut", abort: "none" as Abort, reported: true },
    { label: "a time-out abort", path: "/held", abort: "time-out" as Abort, reported: true },
    { label: "an AbortSignal.timeout", path: "/held", abort: "AbortSignal.timeout" as Abort, reported: true },
    { label: "the caller's abort", path: "/held", abort: "own" as Abort, reported: false },
    { label: "the caller's abort, a reason", path: "/held", abort: "own, with a reason" as Abort, reported: false },
    { label: "the caller's early abort", path: "/status/200", abort: "own, before it left" as Abort, reported: false },
  ])("$label: the request fails, reported: $reported", async ({ path, abort, reported }) => {
    const base = path === null ? await dead_url() : server.url;
    const { signal, after } = signal_for(abort);
    const request = daemon_fetch(`${base}/`, `${base}${path ?? "/health"}`, { signal });
    const failed = expect(request).rejects.toBeDefined();
    await after();
    await failed;
    // The base URL as the Health query knows it: without the trailing slash.
    expect(reports).toEqual(reported ? [base] : []);
  });

  it.each([200, 401, 500])("an HTTP %i is an answer, and is not reported", async (status) => {
    const request = daemon_fetch(server.url, `${server.url}/status/${status}`);
    if (status === 401) await expect(request).rejects.toBeInstanceOf(UnauthorizedError);
    else expect((await request).status).toBe(status);
    expect(reports).toEqual([]);
  });

  it("has a stream's drop reported for its computer, and its silence given up on after STREAM_IDLE_MS", () => {
    const options = stream_options(`${server.url}/`);
    expect(options.idleMs).toBe(STREAM_IDLE_MS);
    options.onDropped();
    expect(reports).toEqual([server.url]);
  });

  it("reports a request that within_time gave up on, which then fails in qeld's words", async () => {
    const request = within_time((signal) => daemon_json(server.url, "/held", { signal }), 20);
    await expect(request).rejects.toThrow(NO_ANSWER_TEXT);
    expect(reports).toEqual([server.url]);
  });
});
