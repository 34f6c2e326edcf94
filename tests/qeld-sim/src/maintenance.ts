import { randomBytes } from "node:crypto";

// The daemon's own configuration (GET/PUT /config with revisions) and its maintenance operations:
// self-upgrade and restart, each running through its steps on a clock that tests can script.

type Json = Record<string, unknown>;

export class ConfigConflict extends Error {}
export class NotEditable extends Error {}

export interface Operation {
  id: string;
  action: "upgrade" | "restart";
  state: "running" | "done" | "failed" | "rolled-back";
  step: "preparing" | "checking" | "swapping" | "restarting" | "rolling back";
  startedAt: string;
  version?: string;
  error?: string;
}

/** How the next operation ends; "done" unless a test says otherwise. */
export interface Outcome {
  state: "done" | "failed" | "rolled-back";
  error?: string;
}

export interface Release {
  current: string;
  latest: string;
  canUpgrade: boolean;
  reason?: string;
}

/** Keys a paired client may change, as the real daemon offers them. */
const EDITABLE = [
  "runners", "workdir", "claudeSettingSources", "agents.claude.model", "agents.codex.model", "claudeBin", "codexBin",
  // Codex's program options (Health's agent entries describe them; "profile" is set on the computer).
  "agents.codex.sandbox", "agents.codex.search", "agents.codex.timeout", "agents.codex.profile",
];

function default_values(): Json {
  return { runners: ["claude", "codex"], workdir: "/home/sim/work", claudeSettingSources: "project" };
}

export class MaintenanceSim {
  rev = 1;
  values: Json = default_values();
  /** What the running daemon uses; changed keys that need a restart catch up on restart. */
  effective: Json = default_values();
  editable = [...EDITABLE];
  overridden: string[] = [];
  /** Keys whose change waits for a restart. */
  restartKeys = ["workdir", "claudeBin", "codexBin"];
  pendingRestart = false;
  canRestart = true;
  release: Release = { current: "0.0.0-sim", latest: "0.0.1-sim", canUpgrade: true };
  /** Milliseconds each step takes, and how long a restart refuses connections. */
  stepMs = 250;
  downMs = 400;
  next: Outcome = { state: "done" };
  /** When set, the operation stays in this step and never ends (a hung upgrade). */
  hang: Operation["step"] | null = null;
  operations = new Map<string, Operation>();
  last: Operation | null = null;
  /** True while the daemon is restarting: connections are refused. */
  down = false;
  private timers = new Set<NodeJS.Timeout>();

  constructor(
    /** Cuts every open stream, as a stopping process does. */
    private readonly dropStreams: () => void,
    /** Tells whether turns run or wait; maintenance is refused then. */
    private readonly busy: () => boolean,
    /** Takes the version the daemon runs after an upgrade. */
    private readonly setVersion: (version: string) => void,
    /** Resolves once the daemon process runs (at once unless it is stopped). */
    private readonly awake: () => Promise<void> = async () => {},
  ) {}

  reset(): void {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    Object.assign(this, new MaintenanceSim(this.dropStreams, this.busy, this.setVersion, this.awake), { timers: this.timers });
  }

  config(): Json {
    return {
      rev: String(this.rev),
      values: this.values,
      effective: this.effective,
      editable: this.editable,
      overridden: this.overridden,
      pendingRestart: this.pendingRestart,
      canRestart: this.canRestart,
    };
  }

  /** Applies changes made against a revision; a stale revision or a pinned key changes nothing. */
  change(rev: unknown, changes: Json): Json {
    if (String(rev) !== String(this.rev)) throw new ConfigConflict("The configuration changed since it was read.");
    for (const key of Object.keys(changes)) {
      if (!this.editable.includes(key) || this.overridden.includes(key)) throw new NotEditable(`${key} cannot be changed from a client`);
    }
    for (const [key, value] of Object.entries(changes)) {
      if (value === null) delete this.values[key];
      else this.values[key] = value;
      if (this.restartKeys.includes(key)) this.pendingRestart = true;
      else if (value === null) delete this.effective[key];
      else this.effective[key] = value;
    }
    this.rev += 1;
    return this.config();
  }

  start(action: "upgrade" | "restart", version: string | undefined): Operation {
    if (this.busy()) throw new TasksRunning();
    const op: Operation = { id: `op-${randomBytes(4).toString("hex")}`, action, state: "running", step: "preparing", startedAt: new Date().toISOString() };
    if (action === "upgrade") op.version = version || this.release.latest;
    this.operations.set(op.id, op);
    this.last = op;
    const outcome = this.next;
    this.next = { state: "done" };
    const steps: Operation["step"][] = action === "upgrade" ? ["checking", "swapping", "restarting"] : ["restarting"];
    if (outcome.state === "rolled-back") steps.push("rolling back");
    this.advance(op, steps, outcome);
    return op;
  }

  /** Work after `ms`, once the process runs; none after a reset. */
  private later(ms: number, work: () => void): void {
    const timer = setTimeout(() => {
      void this.awake().then(() => {
        if (this.timers.delete(timer)) work();
      });
    }, ms);
    this.timers.add(timer);
  }

  private advance(op: Operation, steps: Operation["step"][], outcome: Outcome): void {
    if (this.hang === op.step) return;
    this.later(this.stepMs, () => {
      // A failure is found while checking (or at once for a restart), before anything was swapped.
      if (outcome.state === "failed" && (op.step === "checking" || op.action === "restart")) return this.finish(op, outcome);
      const step = steps.shift();
      if (!step) return this.finish(op, outcome);
      op.step = step;
      if (step === "restarting") this.restart_process();
      this.advance(op, steps, outcome);
    });
  }

  /** The process goes away: streams drop, connections are refused for a moment, then it is back. */
  private restart_process(): void {
    this.down = true;
    this.dropStreams();
    this.later(this.downMs, () => {
      this.down = false;
    });
  }

  private finish(op: Operation, outcome: Outcome): void {
    op.state = outcome.state;
    if (outcome.error) op.error = outcome.error;
    if (outcome.state !== "done") return;
    if (op.action === "upgrade" && op.version) {
      this.release.current = op.version;
      this.setVersion(op.version);
    }
    // Whatever restarts the process brings the saved configuration into force.
    this.effective = { ...this.values };
    this.pendingRestart = false;
  }

  latest(): Json {
    const { current, latest, canUpgrade, reason } = this.release;
    return { current, latest, newer: latest !== current, canUpgrade, ...(reason ? { reason } : {}) };
  }
}

export class TasksRunning extends Error {
  constructor() {
    super("Tasks are running");
  }
}
