import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, UnauthorizedError, api_error, auth_headers, daemon_fetch, daemon_json, set_client_hooks, stream_options } from "./client";
import { UNAUTHORIZED_MESSAGE } from "./errors";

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
