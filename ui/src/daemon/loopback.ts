import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

// A daemon of a test's own on a loopback socket, for tests of what the client does when the
// daemon answers late, never, or not at all. Every request is kept, so that a test can answer a
// held one when it chooses, and see whether the client gave up on it.

export interface Held {
  path: string;
  query: URLSearchParams;
  req: IncomingMessage;
  res: ServerResponse;
  /** The client closed the connection (it gave up, or the answer ended). */
  closed: boolean;
}

export interface Loopback {
  url: string;
  seen: Held[];
  close(): Promise<void>;
}

/** A server that hands each request to `handle`; whatever `handle` does not answer stays held. */
export async function loopback(handle: (held: Held, index: number) => void = () => {}): Promise<Loopback> {
  const seen: Held[] = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    const held: Held = { path: url.pathname, query: url.searchParams, req, res, closed: false };
    res.on("close", () => (held.closed = true));
    seen.push(held);
    handle(held, seen.length - 1);
  });
  await new Promise<void>((ready) => server.listen(0, "127.0.0.1", ready));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    seen,
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}

/** A loopback port with nothing listening: requests to it fail without an HTTP answer. */
export async function dead_url(): Promise<string> {
  const server = createServer();
  await new Promise<void>((ready) => server.listen(0, "127.0.0.1", ready));
  const port = (server.address() as AddressInfo).port;
  await new Promise((done) => server.close(done));
  return `http://127.0.0.1:${port}`;
}

/** Answers a held request with JSON. */
export function reply(held: Held, status: number, body: unknown = {}): void {
  held.res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(body));
}

/** Sends the headers of an event stream and keeps it open. */
export function open_stream(held: Held): void {
  held.res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
  held.res.flushHeaders();
}

/**
 * Waits until a condition holds, in turns of the event loop rather than timers, so that it also
 * works while a test's timers are fake and sockets are real (its guard reads the monotonic clock,
 * which tests leave real, so `Date` may be faked meanwhile).
 */
export async function settle(check: () => boolean, what = "condition"): Promise<void> {
  const end = performance.now() + 5000;
  while (!check()) {
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setImmediate(r));
  }
}
