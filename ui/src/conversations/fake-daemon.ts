import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import type { EventStreamOptions, StreamEvent } from "../daemon/event-stream";
import { MemoryHistoryBridge } from "../history/bridge";
import { ConversationStore, type TurnStream } from "./store";

// A daemon on a real loopback socket whose answers each test scripts, and per-turn streams that
// the test feeds by hand, for store tests where order and timing matter.

export interface Answer {
  status?: number;
  body?: unknown;
  /** Sent as it stands, as plain text, instead of `body` encoded as JSON. */
  raw?: string;
}

type Handler = (req: { method: string; path: string; query: URLSearchParams; body: unknown }) => Answer | Promise<Answer>;

export interface Logged {
  method: string;
  path: string;
  query: Record<string, string>;
  body: unknown;
  /** The credential the request carried, when it carried one. */
  authorization?: string;
}

function read(req: IncomingMessage): Promise<unknown> {
  return new Promise((resolve) => {
    let text = "";
    req.on("data", (c) => (text += c));
    req.on("end", () => resolve(text === "" ? undefined : JSON.parse(text)));
  });
}

export class FakeDaemon {
  url = "";
  log: Logged[] = [];
  private routes = new Map<string, Handler>();
  private server: Server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    const body = await read(req);
    this.log.push({ method: req.method ?? "GET", path: url.pathname, query: Object.fromEntries(url.searchParams), body, authorization: req.headers.authorization });
    const handler = this.routes.get(`${req.method} ${url.pathname}`);
    const answer: Answer = handler ? await handler({ method: req.method ?? "GET", path: url.pathname, query: url.searchParams, body }) : { status: 404, body: { error: "no route" } };
    const status = answer.status ?? 200;
    if (status === 204) return void res.writeHead(204).end();
    if (answer.raw !== undefined) return void res.writeHead(status, { "Content-Type": "text/plain" }).end(answer.raw);
    res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(answer.body ?? {}));
  });

  async start(port = 0): Promise<this> {
    await new Promise<void>((resolve) => this.server.listen(port, "127.0.0.1", resolve));
    this.url = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
    return this;
  }

  close(): Promise<void> {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  /** Stops answering, as a computer that went away: its connections are cut and nothing listens. */
  pause(): Promise<void> {
    return this.close();
  }

  /** Answers again at the same address, with the same scripted answers. */
  async resume(): Promise<void> {
    const port = Number(new URL(this.url).port);
    await new Promise<void>((resolve) => this.server.listen(port, "127.0.0.1", resolve));
  }

  /** Scripts the answer of "METHOD /path" (the query is the handler's to read). */
  on(route: string, handler: Handler | Answer): this {
    this.routes.set(route, typeof handler === "function" ? handler : () => handler);
    return this;
  }

  requests(route: string): Logged[] {
    const [method, path] = route.split(" ");
    return this.log.filter((r) => r.method === method && r.path === path);
  }
}

/** A per-turn event stream that the test feeds. */
export class FakeStream implements TurnStream {
  closed = false;
  onerror: ((error: Error) => void) | null = null;
  private listeners = new Map<string, ((e: StreamEvent) => void)[]>();
  constructor(
    readonly url: string,
    readonly options: EventStreamOptions,
  ) {}

  addEventListener(type: string, listener: (e: StreamEvent) => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }

  close(): void {
    this.closed = true;
  }

  send(type: string, data: unknown): void {
    const text = typeof data === "string" ? data : JSON.stringify(data);
    for (const l of this.listeners.get(type) ?? []) l({ type, data: text, lastEventId: "" });
  }

  interrupt(): void {
    this.onerror?.(new Error("stream ended"));
  }
}

/** A store with a recording change signal and log, fake streams and an in-memory bridge. */
export function make_store(onChange: () => void = () => {}) {
  const streams: FakeStream[] = [];
  const lines: string[] = [];
  const bridge = new MemoryHistoryBridge();
  let signals = 0;
  const store = new ConversationStore(
    () => {
      signals += 1;
      onChange();
    },
    (text) => lines.push(text),
    (url, options) => {
      const s = new FakeStream(url, options);
      streams.push(s);
      return s;
    },
    bridge,
  );
  return { store, streams, lines, bridge, signals: () => signals };
}

/** Waits until a condition holds (the store's work crosses real sockets). */
export async function until(check: () => boolean, what = "condition"): Promise<void> {
  const end = Date.now() + 3000;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

export const session = (id: string, extra: Record<string, unknown> = {}) => ({ id, title: `Title ${id}`, updatedAt: "2026-01-01T00:00:00Z", ...extra });

/** A task with one user and one agent message, as a detail or history answer holds it. */
export function turn(sessionId: string, seq: number, extra: Record<string, unknown> = {}) {
  const id = `${sessionId}-t${seq}`;
  return {
    task: { id, sessionId, seq, rev: seq, status: "succeeded", eventId: 10, ...extra },
    messages: [
      { id: `${id}-u`, taskId: id, role: "user", content: `question ${seq}` },
      { id: `${id}-a`, taskId: id, role: "assistant", content: `answer ${seq}` },
    ],
    activities: [],
    questions: [],
  };
}

/** An answer body holding some turns of a conversation. */
export function answer(id: string, turns: ReturnType<typeof turn>[], extra: Record<string, unknown> = {}) {
  return {
    session: { ...session(id), messages: turns.flatMap((t) => t.messages) },
    tasks: turns.map((t) => t.task),
    activities: [],
    questions: [],
    ...extra,
  };
}
