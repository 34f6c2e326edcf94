import { afterEach, describe, expect, it } from "vitest";
import { NO_HEALTH_ANSWER, health_silent, read_health } from "./health";
import { ApiError, UnauthorizedError } from "./errors";
import { health_answered, health_interval, HEALTH_INTERVAL_MS } from "./reachability";
import { loopback, type Loopback } from "./loopback";

// A computer that stops (restarts, crashes) between its Health headers and the end of the body:
// no time-out is involved, the connection is simply cut.

let server: Loopback | null = null;
afterEach(async () => {
  await server?.close();
  server = null;
});

describe("a Health answer cut off by the computer itself", () => {
  it("fails and counts as a failed read instead of reading as an empty Health", async () => {
    server = await loopback((held) => {
      held.res.writeHead(200, { "Content-Type": "application/json" });
      held.res.write('{"apiVersion":3,"features":["ev');
      setTimeout(() => held.req.socket.destroy(), 20);
    });
    health_answered(server.url);
    const outcome = await read_health(server.url).then(
      (value) => ({ value }),
      (error: unknown) => ({ error }),
    );
    expect(outcome).not.toHaveProperty("value");
    expect(health_interval(server.url, true)).not.toBe(HEALTH_INTERVAL_MS);
  });
});

describe("which failed Health reads stop conversations from being sent", () => {
  it.each([
    ["no HTTP answer (the web view's network error)", new TypeError("Load failed"), true],
    ["no answer in time", new Error(NO_HEALTH_ANSWER), true],
    ["a cut body", new TypeError("network error"), true],
    ["an HTTP error of the daemon's own", new ApiError("starting up", 503), false],
    ["a refused pairing", new UnauthorizedError(), false],
  ] as const)("%s: %s", (_name, error, silent) => {
    expect(health_silent(error)).toBe(silent);
  });
});
