import { randomBytes } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";
import { Conversations } from "./conversations.ts";
import { Desktops } from "./desktops.ts";
import { emit } from "./routes/events.ts";
import { LiveSim } from "./routes/live.ts";
import { FileShare } from "./files.ts";
import { UsbSim } from "./usb/state.ts";
import { AgentSettings, default_agents } from "./agent-settings.ts";
import { LocalControl } from "./local-control.ts";
import { MaintenanceSim } from "./maintenance.ts";
import { Freeze } from "./freeze.ts";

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

/** A wait before the daemon's own answer, as on a slow link. */
export interface ScriptedDelay {
  ms: number;
  /** How many requests wait; -1 for every one until reset. */
  times: number;
  /**
   * A busy daemon rather than a slow link: the request is read at once and carried out when the
   * time is up, even when its client has given up meanwhile.
   */
  busy?: boolean;
}

/** A request kept unanswered until a test releases it, as from a daemon that stopped answering. */
export interface HeldRequest {
  method: string;
  path: string;
  release: () => void;
}

/** The next entry queued for a path, used up after its `times`. */
function take_next<T extends { times: number }>(queues: Map<string, T[]>, path: string): T | undefined {
  const queue = queues.get(path);
  if (!queue || queue.length === 0) return undefined;
  const entry = queue[0];
  if (entry.times > 0 && --entry.times === 0) queue.shift();
  return entry;
}

export interface LoggedRequest {
  method: string;
  /** The Host header: which of the daemon's origins was asked. */
  host: string | null;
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
    features: [
      "events",
      "queue",
      "sessionAdmin",
      "sessionHistory",
      "agentCollaboration",
      "steer",
      "stream",
      "streamResize",
      "screen",
      "fileTransfers",
      "fileFolders",
      "usbRedirection",
      "maintenance",
    ],
    checks: { workdir: { ok: true }, runner: { ok: true } },
    agents: default_agents(),
    runners: [
      {
        name: "claude",
        label: "Claude Code",
        available: true,
        default: true,
        images: true,
        models: ["sonnet", "opus", "haiku"],
        efforts: ["low", "medium", "high"],
        defaultModel: "sonnet",
        defaultEffort: "medium",
        steer: true,
      },
      {
        name: "codex",
        label: "Codex",
        available: true,
        images: true,
        models: ["gpt-5-codex", "gpt-5", "o4-mini"],
        efforts: ["minimal", "low", "medium", "high"],
        defaultModel: "gpt-5-codex",
        defaultEffort: "medium",
        steer: false,
      },
    ],
    runner: "claude",
    workdir: "/home/sim/work",
    maintenance: null,
    screenUse: [],
    loginStartup: false,
    listen: "127.0.0.1",
  };
}

export interface Invite {
  expiresAt: number;
  used: boolean;
}

export interface Client {
  clientId: string;
  name: string;
  token: string;
  pairedAt: number;
}

/** How long a link printed by "qeld link" can be used, as with the real daemon. */
export const INVITE_LIFETIME_MS = 10 * 60_000;

const hex = (bytes: number) => randomBytes(bytes).toString("hex");

/** Everything a test can script about the simulated daemon. */
export class SimState {
  readonly serverId: string;
  /** The name pairing answers carry after a reset (`--name`). */
  startName = "qeld-sim";
  computerName = "qeld-sim";
  tokens = new Set<string>();
  invites = new Map<string, Invite>();
  /** Devices paired through POST /pair, by token. */
  clients = new Map<string, Client>();
  /** Told whenever a device is paired or forgotten (the command line keeps them across restarts). */
  clientsChanged: () => void = () => {};
  /** False: the daemon is too old to pair (POST and DELETE /pair are unknown routes). */
  pairing = true;
  /** True: pairing fails to save its record (503). */
  pairingStorageFails = false;
  /** Opens one more listener on loopback sharing this state; set by the server. */
  listen: (port: number) => Promise<string> = async () => {
    throw new Error("not serving");
  };
  /** Closes the listeners opened by `listen`; set by the server. */
  closeExtra: () => Promise<void> = async () => {};
  requireAuth = true;
  health: Record<string, unknown> = default_health();
  /** Sent as the `retry` field at the start of every event stream when set. */
  retry: number | null = null;
  /** Comments on the event streams (": connected" at the start, a keep-alive every 15 s); qeld owes none. */
  keepAlive = true;
  /**
   * How a global stream resumed with `after` takes the events that come while it is open: all of
   * them (false), or only those whose id is above that `after`, as a daemon that filters its live
   * events by it too would (true). Either way the events kept are replayed only above it.
   */
  liveAfter = false;
  /** The `after` each open global stream was resumed with. */
  streamAfter = new WeakMap<ServerResponse, number>();
  /** Open global streams whose connection was lost on the way: nothing written to them arrives. */
  stalled = new WeakSet<ServerResponse>();
  events: SimEvent[] = [];
  nextEventId = 1;
  streams = new Set<ServerResponse>();
  scripted = new Map<string, ScriptedAnswer[]>();
  delays = new Map<string, ScriptedDelay[]>();
  /** "METHOD path" (or "path" for any method) of the requests to hold, each used up by one request. */
  holds: string[] = [];
  held: HeldRequest[] = [];
  requests: LoggedRequest[] = [];
  /** The daemon process stopped and woken again (PUT /__sim/freeze). */
  freeze = new Freeze();
  /** Daemon requests not answered yet, event streams included: what a lost connection takes. */
  inflight = new Set<IncomingMessage>();
  /** Moves on each restart: a request read by an earlier process is never handled. */
  epoch = 0;
  /** True while a restarted daemon is not back yet: connections are cut. */
  down = false;
  private downTimer: NodeJS.Timeout | undefined;
  /** Conversations, turns, uploads and collaboration requests. */
  conversations = new Conversations((event, data) => emit(this, event, data), this.freeze);
  desktops = new Desktops((event, data) => emit(this, event, data));
  /** True: every daemon request has its connection cut (the computer is unreachable). */
  away = false;
  live = new LiveSim();
  /** The shared folder and its uploads. */
  files = new FileShare();
  usb = new UsbSim();
  agentSettings = new AgentSettings();
  localControl = new LocalControl();
  /** The daemon's configuration, upgrades and restarts. */
  maintenance = new MaintenanceSim(
    () => {
      this.drop_streams();
      this.conversations.drop_task_streams();
    },
    () => {
      const queue = this.conversations.queue() as { running: unknown[]; queued: unknown[] };
      return queue.running.length + queue.queued.length > 0;
    },
    (version) => {
      this.health = { ...this.health, version };
    },
    () => this.freeze.awake(),
  );

  constructor(token?: string, serverId?: string) {
    this.tokens.add(token || hex(16));
    this.serverId = serverId || `srv-${hex(6)}`;
  }

  /** A new one-use invite, as "qeld link" makes. */
  new_invite(now = Date.now()): string {
    const invite = hex(12);
    this.invites.set(invite, { expiresAt: now + INVITE_LIFETIME_MS, used: false });
    return invite;
  }

  /** The pairing link of a new invite at one of the daemon's origins. */
  pairing_link(origin: string): { link: string; invite: string } {
    const invite = this.new_invite();
    const fragment = new URLSearchParams({ v: "1", serverId: this.serverId, invite });
    return { link: `${origin}/pair#${fragment}`, invite };
  }

  /** Takes an invite for a pairing; false when it is unknown, used or expired. */
  take_invite(invite: string, now = Date.now()): "ok" | "unknown" | "closed" {
    const entry = this.invites.get(invite);
    if (!entry) return "unknown";
    if (entry.used || entry.expiresAt <= now) return "closed";
    entry.used = true;
    return "ok";
  }

  add_client(name: string): Client {
    const client: Client = { clientId: `c-${hex(6)}`, name, token: hex(16), pairedAt: Date.now() };
    this.clients.set(client.token, client);
    this.tokens.add(client.token);
    this.clientsChanged();
    return client;
  }

  remove_client(token: string): Client | undefined {
    const client = this.clients.get(token);
    this.clients.delete(token);
    this.tokens.delete(token);
    this.clientsChanged();
    return client;
  }

  get token(): string {
    return [...this.tokens][0];
  }

  reset(): void {
    const token = this.token;
    this.tokens = new Set([token]);
    this.invites.clear();
    this.clients.clear();
    this.pairing = true;
    this.pairingStorageFails = false;
    this.computerName = this.startName;
    void this.closeExtra();
    this.requireAuth = true;
    this.health = default_health();
    this.retry = null;
    this.keepAlive = true;
    this.liveAfter = false;
    this.events = [];
    this.nextEventId = 1;
    this.drop_streams();
    this.scripted.clear();
    this.delays.clear();
    this.holds = [];
    this.release_held();
    this.requests = [];
    this.freeze.discard();
    clearTimeout(this.downTimer);
    this.down = false;
    this.conversations.reset();
    this.desktops.reset();
    this.away = false;
    this.live.reset();
    this.files.reset();
    this.usb.reset();
    this.agentSettings.reset();
    this.localControl.reset();
    this.maintenance.reset();
  }

  /** Takes the next scripted answer for a request path, if one is queued. */
  take_scripted(path: string): ScriptedAnswer | undefined {
    return take_next(this.scripted, path);
  }

  /** Takes the next delay for a request path, if one is queued. */
  take_delay(path: string): ScriptedDelay | undefined {
    return take_next(this.delays, path);
  }

  /** Holds the request when a hold waits for it: the promise ends when a test releases it. */
  hold(method: string, path: string): Promise<void> | undefined {
    const at = this.holds.findIndex((h) => h === path || h === `${method} ${path}`);
    if (at < 0) return undefined;
    this.holds.splice(at, 1);
    return this.hold_now(method, path);
  }

  /** Holds a request (listed among the held ones) until a test releases it. */
  hold_now(method: string, path: string): Promise<void> {
    return new Promise<void>((release) => this.held.push({ method, path, release }));
  }

  /** Lets held requests go on to their usual answer: those to one path, or all. */
  release_held(path?: string): number {
    const going = this.held.filter((h) => path === undefined || h.path === path);
    this.held = this.held.filter((h) => !going.includes(h));
    for (const h of going) h.release();
    return going.length;
  }

  /** Takes note of a daemon request until it has its answer or its connection closes. */
  track(req: IncomingMessage, res: ServerResponse): void {
    this.inflight.add(req);
    res.on("close", () => this.inflight.delete(req));
  }

  /** Cuts the connection of every daemon request not answered yet. */
  cut_requests(): void {
    for (const req of this.inflight) req.socket?.destroy();
    this.inflight.clear();
  }

  /**
   * The daemon process restarts: every connection it had is cut, and with it every request it was
   * working on (those read while it was stopped too); nothing answers for `downMs`. Conversations
   * live on disk and are kept; the global event log lives in memory and starts again from id 1.
   */
  restart(downMs: number): void {
    this.epoch += 1;
    this.freeze.discard();
    this.cut_requests();
    this.drop_streams();
    this.conversations.drop_task_streams();
    this.release_held();
    this.events = [];
    this.nextEventId = 1;
    clearTimeout(this.downTimer);
    this.down = downMs > 0;
    if (this.down) this.downTimer = setTimeout(() => (this.down = false), downMs);
  }

  drop_streams(): void {
    for (const res of this.streams) res.destroy();
    this.streams.clear();
  }
}
