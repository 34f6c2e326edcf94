import { randomBytes } from "node:crypto";
import type { ServerResponse } from "node:http";

export interface SimEvent {
  id: number;
  event?: string;
  data: string;
}

export interface ScriptedAnswer {
  status: number;
  body?: unknown;
  /** How many requests it answers; -1 for every one until reset. */
  times: number;
}

export interface LoggedRequest {
  method: string;
  path: string;
  query: Record<string, string>;
  authorization: string | null;
  lastEventId: string | null;
  origin: string | null;
  at: number;
}

export function default_health(): Record<string, unknown> {
  return {
    apiVersion: 3,
    version: "0.0.0-sim",
    features: ["events", "queue", "sessionAdmin", "sessionHistory"],
    checks: { workdir: { ok: true }, runner: { ok: true } },
    agents: [],
    runners: [{ name: "claude", available: true, default: true }],
    runner: "claude",
    workdir: "/home/sim/work",
    maintenance: null,
    screenUse: [],
    loginStartup: false,
    listen: "127.0.0.1",
  };
}

/** Everything a test can script about the simulated daemon. */
export class SimState {
  tokens = new Set<string>();
  requireAuth = true;
  health: Record<string, unknown> = default_health();
  /** Sent as the `retry` field at the start of every event stream when set. */
  retry: number | null = null;
  events: SimEvent[] = [];
  nextEventId = 1;
  streams = new Set<ServerResponse>();
  scripted = new Map<string, ScriptedAnswer[]>();
  requests: LoggedRequest[] = [];

  constructor(token?: string) {
    this.tokens.add(token || randomBytes(16).toString("hex"));
  }

  get token(): string {
    return [...this.tokens][0];
  }

  reset(): void {
    const token = this.token;
    this.tokens = new Set([token]);
    this.requireAuth = true;
    this.health = default_health();
    this.retry = null;
    this.events = [];
    this.nextEventId = 1;
    this.drop_streams();
    this.scripted.clear();
    this.requests = [];
  }

  /** Takes the next scripted answer for a request path, if one is queued. */
  take_scripted(path: string): ScriptedAnswer | undefined {
    const queue = this.scripted.get(path);
    if (!queue || queue.length === 0) return undefined;
    const answer = queue[0];
    if (answer.times > 0 && --answer.times === 0) queue.shift();
    return answer;
  }

  drop_streams(): void {
    for (const res of this.streams) res.destroy();
    this.streams.clear();
  }
}
