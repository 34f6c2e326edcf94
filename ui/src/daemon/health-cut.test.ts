import { afterEach, describe, expect, it } from "vitest";
import { read_health } from "./health";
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
