import { randomBytes } from "node:crypto";
import type { ServerResponse } from "node:http";
import { chunks, script_for, title_of, type Script } from "./agent.ts";
import type { Freeze } from "./freeze.ts";

// The simulated daemon's conversations: sessions, their turns with messages, steps and questions,
// the queue of turns waiting for a slot, uploads and collaboration requests. Every change moves
// one daemon-wide revision counter; a turn's `rev` and its conversation's `rev` take its value.

type Json = Record<string, unknown>;
export type Emit = (event: string, data: unknown) => void;

export interface SimSession {
  id: string;
  title: string;
  pinned: boolean;
  archived: boolean;
  model?: string;
  effort?: string;
  handle?: string;
  status?: string;
  activeTaskId?: string;
  createdAt: string;
  updatedAt: string;
  runner: string;
  waiting: boolean;
  rev: number;
}

export interface SimTask {
  id: string;
  sessionId: string;
  status: string;
  eventId: number;
  seq: number;
  rev: number;
  createdAt: string;
  startedAt?: string;
  finishedAt?: string;
  queuePosition?: number;
  queueReason?: string;
  usage?: { inputTokens: number; outputTokens: number; costUsd: number };
  error?: string;
  runner: string;
  model?: string;
  effort?: string;
  prompt: string;
  attachments?: string[];
  mentions?: string[];
}

export interface TaskEventRecord {
  id: number;
  event: string;
  data: string;
}

export interface Upload {
  id: string;
  name: string;
  type: string;
  bytes: Buffer;
}

/** How the next turns behave; set through /__sim/agent. */
export interface AgentConfig {
  /** Milliseconds between two streamed chunks; other steps take a multiple of it. */
  stepMs: number;
  /** Turns that may run at once; more wait in the queue. */
  slots: number;
  /** The next turns fail ("error" event, status failed). */
  fail: boolean;
  /** The next turns run ten times slower. */
  slow: boolean;
  /** Running turns stop before their end until released. */
  hold: boolean;
  /** The next `since` history request answers `reset`. */
  resetSince: boolean;
}

export function default_agent(): AgentConfig {
  return { stepMs: 70, slots: 2, fail: false, slow: false, hold: false, resetSince: false };
}

const FINAL = ["succeeded", "failed", "cancelled"];
const hex = (bytes: number) => randomBytes(bytes).toString("hex");
const iso = () => new Date().toISOString();
const HANDLE = /^[a-z0-9][a-z0-9_-]{1,31}$/;

export class SimError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly code: string,
  ) {
    super(message);
  }
}

const copy = <T>(v: T): T => structuredClone(v);

export class Conversations {
  sessions = new Map<string, SimSession>();
  tasks = new Map<string, SimTask>();
  messages: Json[] = [];
  activities: Json[] = [];
  questions: Json[] = [];
  taskEvents = new Map<string, TaskEventRecord[]>();
  taskStreams = new Map<string, Set<ServerResponse>>();
  uploads = new Map<string, Upload>();
  collab: Json[] = [];
  agent: AgentConfig = default_agent();
  clock = 0;
  /** Cancelling a run: the generation of the state it started in. */
  private generation = 0;
  private cancelled = new Set<string>();
  private steers = new Map<string, string[]>();
  /** Armed by a test: the next list is held, and the next question waits until it has been built. */
  private listHold: { built: Promise<void>; build: () => void } | null = null;

  constructor(
    private readonly emit: Emit,
    /** The daemon process stopped or running: its streams' writes and the agent's timers wait for it. */
    private readonly process: Pick<Freeze, "write" | "ping" | "awake">,
  ) {}

  reset(): void {
    this.generation += 1;
    for (const set of this.taskStreams.values()) for (const res of set) res.destroy();
    this.sessions.clear();
    this.tasks.clear();
    this.messages = [];
    this.activities = [];
    this.questions = [];
    this.taskEvents.clear();
    this.taskStreams.clear();
    this.uploads.clear();
    this.collab = [];
    this.agent = default_agent();
    this.cancelled.clear();
    this.steers.clear();
    this.listHold?.build();
    this.listHold = null;
  }

  /** Holds the next list, built when asked; the next question is not set waiting before that. */
  hold_next_list(): void {
    let build!: () => void;
    const built = new Promise<void>((resolve) => (build = resolve));
    this.listHold = { built, build };
  }

  /** Whether the list just built is the one to hold; the question that waited for it goes on. */
  take_list_hold(): boolean {
    const hold = this.listHold;
    if (!hold) return false;
    this.listHold = null;
    hold.build();
    return true;
  }

  private tick(session: SimSession, task?: SimTask): number {
    const rev = ++this.clock;
    session.rev = rev;
    session.updatedAt = iso();
    if (task) task.rev = rev;
    return rev;
  }

  // ---- sessions

  list(archived: boolean): Json[] {
    return [...this.sessions.values()]
      .filter((s) => s.archived === archived)
      .sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0))
      .map((s) => this.public_session(s));
  }

  session(id: string): SimSession {
    const s = this.sessions.get(id);
    if (!s) throw new SimError(404, "session not found", "not_found");
    return s;
  }

  public_session(s: SimSession): Json {
    const { rev: _rev, ...rest } = s;
    return copy(rest) as Json;
  }

  private turns_of(id: string): SimTask[] {
    return [...this.tasks.values()].filter((t) => t.sessionId === id).sort((a, b) => a.seq - b.seq);
  }

  /** A conversation's state with only the given turns. */
  private state(s: SimSession, turns: SimTask[]): Json {
    const ids = new Set(turns.map((t) => t.id));
    const of = (items: Json[]) => copy(items.filter((i) => ids.has(String(i.taskId))));
    return {
      session: { ...this.public_session(s), messages: of(this.messages) },
      tasks: copy(turns),
      activities: of(this.activities),
      questions: of(this.questions),
      rev: s.rev,
    };
  }

  detail(id: string, since: number | null): Json {
    const s = this.session(id);
    const turns = this.turns_of(id);
    if (since === null) return { ...this.state(s, turns), full: true };
    return { ...this.state(s, turns.filter((t) => t.rev > since)), full: false };
  }

  /** A page of turns: the newest `limit` below the cursor, or those changed since a revision. */
  history(id: string, limit: number, before: string | null, since: number | null): Json {
    const s = this.session(id);
    const turns = this.turns_of(id);
    if (since !== null) {
      const changed = turns.filter((t) => t.rev > since);
      if (this.agent.resetSince || changed.length > limit) {
        this.agent.resetSince = false;
        return { session: { ...this.public_session(s), messages: [] }, rev: s.rev, reset: true };
      }
      return this.state(s, changed);
    }
    let below = turns;
    if (before !== null) {
      const m = /^seq-(\d+)$/.exec(before);
      if (!m) throw new SimError(400, "bad cursor", "bad_request");
      below = turns.filter((t) => t.seq < Number(m[1]));
    }
    const page = limit > 0 ? below.slice(Math.max(0, below.length - limit)) : [];
    const answer = this.state(s, page);
    if (page.length > 0 && page[0].seq > 1) answer.before = `seq-${page[0].seq}`;
    return answer;
  }

  patch(id: string, body: Json): Json {
    const s = this.session(id);
    const changed: SimSession[] = [s];
    if (typeof body.title === "string") {
      if (body.title.trim() === "") throw new SimError(400, "title must not be empty", "bad_request");
      s.title = body.title.trim();
    }
    for (const key of ["pinned", "archived"] as const) if (typeof body[key] === "boolean") s[key] = body[key] as boolean;
    for (const key of ["model", "effort"] as const) {
      if (typeof body[key] === "string") {
        if (body[key] === "") delete s[key];
        else s[key] = body[key] as string;
      }
    }
    if (typeof body.handle === "string") {
      const handle = body.handle;
      if (handle === "") delete s.handle;
      else {
        if (!HANDLE.test(handle)) throw new SimError(400, "A handle has 2 to 32 lower-case letters, digits, - or _.", "bad_request");
        const holder = [...this.sessions.values()].find((o) => o.id !== id && o.handle === handle);
        if (holder && body.takeHandle !== true) throw new SimError(409, `@${handle} is already used by another conversation.`, "handle_taken");
        if (holder) {
          delete holder.handle;
          changed.push(holder);
        }
        s.handle = handle;
      }
    }
    for (const c of changed) {
      this.tick(c);
      this.emit("session", this.public_session(c));
    }
    return this.public_session(s);
  }

  remove(id: string, quiet = false): void {
    this.session(id);
    for (const t of this.turns_of(id)) {
      if (!FINAL.includes(t.status)) this.cancelled.add(t.id);
      this.tasks.delete(t.id);
    }
    this.sessions.delete(id);
    const gone = (i: Json) => this.tasks.has(String(i.taskId));
    this.messages = this.messages.filter(gone);
    this.activities = this.activities.filter(gone);
    this.questions = this.questions.filter(gone);
    if (!quiet) this.emit("session.deleted", { id });
    this.emit_queue();
  }

  // ---- turns

  task(id: string): SimTask {
    const t = this.tasks.get(id);
    if (!t) throw new SimError(404, "task not found", "not_found");
    return t;
  }

  create(body: Json, runners: string[], defaultRunner: string): SimTask {
    const prompt = typeof body.prompt === "string" ? body.prompt : "";
    if (prompt.trim() === "") throw new SimError(400, "prompt is required", "bad_request");
    const attachments = Array.isArray(body.attachments) ? body.attachments.map(String) : [];
    if (attachments.length > 10) throw new SimError(400, "at most 10 attachments", "bad_request");
    for (const a of attachments) if (!this.uploads.has(a)) throw new SimError(400, `unknown upload ${a}`, "bad_request");
    let s: SimSession;
    if (typeof body.sessionId === "string" && body.sessionId !== "") {
      s = this.session(body.sessionId);
      if (s.activeTaskId) throw new SimError(409, "This conversation already has a running turn.", "task_running");
    } else {
      const runner = typeof body.runner === "string" && body.runner ? body.runner : defaultRunner;
      if (!runners.includes(runner)) throw new SimError(400, `unknown runner ${runner}`, "bad_request");
      const now = iso();
      s = { id: `s-${hex(6)}`, title: title_of(prompt), pinned: false, archived: false, createdAt: now, updatedAt: now, runner, waiting: false, rev: 0 };
      this.sessions.set(s.id, s);
    }
    if (typeof body.model === "string" && body.model) s.model = body.model;
    if (typeof body.effort === "string" && body.effort) s.effort = body.effort;
    const task: SimTask = {
      id: `t-${hex(6)}`,
      sessionId: s.id,
      status: "queued",
      eventId: 0,
      seq: this.turns_of(s.id).length + 1,
      rev: 0,
      createdAt: iso(),
      runner: s.runner,
      prompt,
    };
    if (s.model) task.model = s.model;
    if (s.effort) task.effort = s.effort;
    if (attachments.length) task.attachments = attachments;
    if (Array.isArray(body.mentions) && body.mentions.length) task.mentions = body.mentions.map(String);
    this.tasks.set(task.id, task);
    this.taskEvents.set(task.id, []);
    this.messages.push({ id: `m-${hex(6)}`, taskId: task.id, role: "user", content: prompt, createdAt: task.createdAt });
    s.status = "queued";
    s.activeTaskId = task.id;
    s.archived = false;
    this.tick(s, task);
    this.task_event(task, "status", { status: "queued" });
    this.emit("session", this.public_session(s));
    this.emit("task", copy(task));
    const answer = copy(task);
    this.schedule();
    return answer;
  }

  /** Adds a per-turn event, sends it to the turn's open streams, and moves the turn's revision. */
  task_event(task: SimTask, event: string, data: Json): void {
    const list = this.taskEvents.get(task.id) ?? [];
    const id = list.length + 1;
    const record: TaskEventRecord = { id, event, data: JSON.stringify({ id, timestamp: iso(), ...data }) };
    list.push(record);
    this.taskEvents.set(task.id, list);
    task.eventId = id;
    const s = this.sessions.get(task.sessionId);
    if (s) this.tick(s, task);
    for (const res of this.taskStreams.get(task.id) ?? []) this.process.write(res, format(record));
  }

  private running(): SimTask[] {
    return [...this.tasks.values()].filter((t) => t.status === "running");
  }

  queue(): Json {
    const queued = [...this.tasks.values()].filter((t) => t.status === "queued").sort((a, b) => (a.createdAt < b.createdAt ? -1 : 1));
    return {
      running: this.running().map((t) => ({ id: t.id, sessionId: t.sessionId })),
      queued: queued.map((t) => ({ id: t.id, sessionId: t.sessionId, queuePosition: t.queuePosition, queueReason: t.queueReason })),
    };
  }

  private emit_queue(): void {
    this.emit("queue", this.queue());
  }

  /** Starts queued turns while slots are free; the rest learn their place in the queue. */
  private schedule(): void {
    const queued = [...this.tasks.values()].filter((t) => t.status === "queued").sort((a, b) => (a.createdAt < b.createdAt ? -1 : 1));
    let free = Math.max(0, this.agent.slots - this.running().length);
    let position = 0;
    for (const t of queued) {
      if (free > 0) {
        free -= 1;
        void this.run(t);
        continue;
      }
      position += 1;
      if (t.queuePosition !== position) {
        t.queuePosition = position;
        t.queueReason = "slots";
        const s = this.sessions.get(t.sessionId);
        if (s) this.tick(s, t);
        this.emit("task", copy(t));
      }
    }
    this.emit_queue();
  }

  private set_status(task: SimTask, status: string, extra: Json = {}): void {
    task.status = status;
    const s = this.sessions.get(task.sessionId);
    if (status === "running") {
      task.startedAt = iso();
      delete task.queuePosition;
      delete task.queueReason;
    }
    if (FINAL.includes(status)) {
      task.finishedAt = iso();
      if (status === "failed") task.error = String(extra.message ?? "failed");
    }
    this.task_event(task, status === "failed" ? "error" : "status", { status, ...extra });
    if (s) {
      s.status = status;
      if (FINAL.includes(status)) {
        delete s.activeTaskId;
        s.waiting = false;
      }
      this.tick(s, task);
      this.emit("session", this.public_session(s));
    }
    this.emit("task", copy(task));
  }

  /** A stopped process runs no timers: a wait that ends while it is stopped ends when it runs again. */
  private async sleep(ms: number): Promise<void> {
    await new Promise((resolve) => setTimeout(resolve, ms));
    await this.process.awake();
  }

  /** The scripted agent working on one turn. */
  private async run(task: SimTask): Promise<void> {
    const generation = this.generation;
    const config = { ...this.agent };
    this.agent.fail = false;
    this.agent.slow = false;
    const step = config.stepMs * (config.slow ? 10 : 1);
    const alive = () => generation === this.generation && this.tasks.has(task.id) && !FINAL.includes(task.status);
    const stop = async (): Promise<boolean> => {
      if (!alive()) return true;
      if (this.cancelled.has(task.id)) {
        this.set_status(task, "cancelled");
        this.schedule();
        return true;
      }
      return false;
    };
    const wait = async (ms: number) => {
      await this.sleep(ms);
      return stop();
    };

    this.set_status(task, "running");
    this.schedule();
    const script: Script = script_for(task.prompt);
    const n = task.seq;
    let activity = 0;
    for (const s of script.steps) {
      const id = `${task.id}-a${++activity}`;
      const started = iso();
      const record: Json = { id, taskId: task.id, ...s, status: "running", startedAt: started, updatedAt: started };
      this.upsert(this.activities, record);
      this.task_event(task, "activity", { activity: copy(record) });
      if (await wait(step * 4)) return;
      record.status = "completed";
      record.updatedAt = iso();
      this.task_event(task, "activity", { activity: copy(record) });
    }

    if (script.ask) {
      const hold = this.listHold;
      if (hold) {
        await hold.built;
        if (await stop()) return;
      }
      const question: Json = {
        id: `${task.id}-q1`,
        taskId: task.id,
        kind: script.ask.kind,
        text: script.ask.text,
        status: "pending",
        createdAt: iso(),
      };
      if (script.ask.details) question.details = script.ask.details;
      if (script.ask.options) question.options = script.ask.options;
      if (script.ask.allowText) question.allowText = true;
      this.questions.push(question);
      this.set_waiting(task, true);
      this.task_event(task, "question", { question: copy(question) });
      while (question.status === "pending") if (await wait(step)) return;
    }

    if (config.fail) {
      if (await wait(step * 3)) return;
      this.set_status(task, "failed", { message: "The agent stopped: the model returned an error (simulated)." });
      this.schedule();
      return;
    }

    const messageId = `r${n}`;
    const messageRecord: Json = { id: `${task.id}:${messageId}`, taskId: task.id, role: "assistant", content: "", createdAt: iso() };
    this.messages.push(messageRecord);
    let prefix = "";
    const parts = chunks(script.reply);
    for (let i = 0; i < parts.length; i++) {
      const steer = this.steers.get(task.id);
      if (steer?.length) {
        this.steers.delete(task.id);
        prefix += steer.map((t) => `*Noted: “${t}”. I'll take that into account.*\n\n`).join("");
      }
      messageRecord.content = prefix + parts[i];
      this.task_event(task, "message", { messageId, role: "assistant", message: messageRecord.content });
      if (await wait(step)) return;
      while (this.agent.hold && i === 0) if (await wait(step)) return;
    }
    const words = String(messageRecord.content).split(/\s+/).length;
    task.usage = { inputTokens: 1200 + task.prompt.length * 3, outputTokens: words * 4, costUsd: Math.round((0.004 + words * 0.00006) * 10000) / 10000 };
    this.task_event(task, "usage", { usage: copy(task.usage) });
    if (await wait(step)) return;
    this.set_status(task, "succeeded");
    this.schedule();
  }

  private upsert(list: Json[], record: Json): void {
    const at = list.findIndex((r) => r.id === record.id);
    if (at >= 0) list[at] = record;
    else list.push(record);
  }

  private set_waiting(task: SimTask, waiting: boolean): void {
    const s = this.sessions.get(task.sessionId);
    if (!s) return;
    s.waiting = waiting;
    this.tick(s);
    this.emit("session", this.public_session(s));
  }

  cancel(id: string): void {
    const task = this.task(id);
    if (FINAL.includes(task.status)) return;
    if (task.status === "queued") {
      this.set_status(task, "cancelled");
      this.schedule();
      return;
    }
    this.cancelled.add(id);
  }

  steer(id: string, body: Json): void {
    const task = this.task(id);
    const prompt = typeof body.prompt === "string" ? body.prompt : "";
    if (prompt.trim() === "") throw new SimError(400, "prompt is required", "bad_request");
    if (task.status !== "running") throw new SimError(409, "The turn is not running.", "not_running");
    const messageId = `m-${hex(6)}`;
    this.messages.push({ id: messageId, taskId: id, role: "user", content: prompt, createdAt: iso() });
    this.task_event(task, "message", { messageId, role: "user", message: prompt });
    this.steers.set(id, [...(this.steers.get(id) ?? []), prompt]);
  }

  answer(taskId: string, questionId: string, body: Json): Json {
    const task = this.task(taskId);
    const question = this.questions.find((q) => q.id === questionId && q.taskId === taskId);
    if (!question) throw new SimError(404, "question not found", "not_found");
    if (question.status !== "pending") throw new SimError(409, "This question was already answered.", "not_pending");
    question.status = "answered";
    if (typeof body.approved === "boolean") question.approved = body.approved;
    if (typeof body.answer === "string") question.answer = body.answer;
    this.task_event(task, "question", { question: copy(question) });
    this.set_waiting(task, false);
    return copy(question);
  }

  // ---- per-turn streams

  /** `keepAlive`: whether the daemon sends comments (": connected", a keep-alive every 15 s); it is read as they come due. */
  open_task_stream(res: ServerResponse, id: string, after: number, retry: number | null, keepAlive: () => boolean = () => true): void {
    this.task(id);
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store", Connection: "keep-alive" });
    if (retry !== null) res.write(`retry: ${retry}\n\n`);
    else if (keepAlive()) res.write(": connected\n\n");
    else res.flushHeaders();
    for (const e of this.taskEvents.get(id) ?? []) if (e.id > after) res.write(format(e));
    let set = this.taskStreams.get(id);
    if (!set) this.taskStreams.set(id, (set = new Set()));
    set.add(res);
    const ping = setInterval(() => keepAlive() && this.process.ping(res, ": keep-alive\n\n"), 15_000);
    res.on("close", () => {
      clearInterval(ping);
      set.delete(res);
    });
  }

  /** Cuts the per-turn streams (of one turn, or all); answers how many. */
  drop_task_streams(id?: string): number {
    let n = 0;
    for (const [task, set] of this.taskStreams) {
      if (id && task !== id) continue;
      for (const res of set) {
        res.destroy();
        n += 1;
      }
      set.clear();
    }
    return n;
  }

  // ---- uploads and collaboration

  add_upload(name: string, type: string, bytes: Buffer): Json {
    const upload: Upload = { id: `up-${hex(6)}`, name, type, bytes };
    this.uploads.set(upload.id, upload);
    return { id: upload.id, name, type, size: bytes.length };
  }

  add_request(body: Json): Json {
    const request: Json = { id: `cr-${hex(6)}`, status: "open", thread: [], ...body };
    this.upsert(this.collab, request);
    this.emit("collab", copy(request));
    return copy(request);
  }

  requests_of(session: string): Json[] {
    return copy(this.collab.filter((r) => r.from === session || r.to === session));
  }

  cancel_request(id: string, stopTurn: boolean): Json {
    const request = this.collab.find((r) => r.id === id);
    if (!request) throw new SimError(404, "request not found", "not_found");
    request.status = "cancelled";
    const target = this.sessions.get(String(request.to));
    let turnKept = "";
    if (target?.activeTaskId) {
      if (stopTurn) this.cancel(target.activeTaskId);
      else turnKept = target.activeTaskId;
    }
    this.emit("collab", copy(request));
    return { ...copy(request), turnKept };
  }
}

export function format(e: TaskEventRecord): string {
  return `id: ${e.id}\nevent: ${e.event}\ndata: ${e.data}\n\n`;
}
