import type { ServerResponse } from "node:http";
import type { Route } from "../http.ts";
import type { SimEvent, SimState } from "../state.ts";

export function format_event(e: SimEvent): string {
  const lines = [`id: ${e.id}`];
  if (e.event) lines.push(`event: ${e.event}`);
  for (const line of e.data.split("\n")) lines.push(`data: ${line}`);
  return lines.join("\n") + "\n\n";
}

/**
 * Adds an event to the log and sends it to every open stream (with `liveAfter`, only to those
 * resumed below its id). A stalled stream's connection is lost on the way: nothing reaches it.
 */
export function emit(sim: SimState, event: string | undefined, data: unknown): SimEvent {
  const e: SimEvent = { id: sim.nextEventId++, event, data: typeof data === "string" ? data : JSON.stringify(data) };
  sim.events.push(e);
  for (const res of sim.streams) {
    if (sim.stalled.has(res)) continue;
    if (sim.liveAfter && e.id <= (sim.streamAfter.get(res) ?? 0)) continue;
    sim.freeze.write(res, format_event(e));
  }
  return e;
}

const KEEP_ALIVE_MS = 15_000;

function open_stream(res: ServerResponse, sim: SimState, after: number): void {
  res.writeHead(200, {
    "Content-Type": "text/event-stream",
    "Cache-Control": "no-store",
    Connection: "keep-alive",
  });
  if (sim.retry !== null) res.write(`retry: ${sim.retry}\n\n`);
  else if (sim.keepAlive) res.write(": connected\n\n");
  else res.flushHeaders();
  for (const e of sim.events) if (e.id > after) res.write(format_event(e));
  sim.streams.add(res);
  sim.streamAfter.set(res, after);
  const ping = setInterval(() => {
    if (sim.keepAlive && !sim.stalled.has(res)) sim.freeze.ping(res, ": keep-alive\n\n");
  }, KEEP_ALIVE_MS);
  res.on("close", () => {
    clearInterval(ping);
    sim.streams.delete(res);
  });
}

/** Resumes after the id given by the query parameter "after", else by the Last-Event-ID header. */
export const event_routes: Route[] = [
  {
    method: "GET",
    path: "/events",
    handler: (req, res, sim) => {
      const after = req.query.get("after") ?? String(req.headers["last-event-id"] ?? "0");
      open_stream(res, sim, Number.parseInt(after, 10) || 0);
    },
  },
];
