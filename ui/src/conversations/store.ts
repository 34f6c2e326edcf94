import { auth_headers, daemon_fetch, notify_unauthorized } from "../daemon/client";
import { ApiError, UnauthorizedError, error_from_body } from "../daemon/errors";
import type { EventStreamOptions, StreamEvent } from "../daemon/event-stream";
import { keep_list, type HistoryBridge } from "../history/bridge";
import { assemble, group, oldest_seq, page_merge, partial_merge, state_of, type ConversationState } from "./merge";
import {
  TASK_EVENT_TYPES,
  is_final,
  type Activity,
  type Bundle,
  type CollabRequest,
  type ConversationDetail,
  type HistoryResponse,
  type Message,
  type Question,
  type QueueRecord,
  type Session,
  type Snapshot,
  type SubmitOptions,
  type SyncState,
  type Task,
  type TaskEvent,
} from "./types";

export const UPDATE_QELD = "Update qeld on this computer to support conversations.";
export const INVALID_LIST = "Invalid session list from qeld.";
export const INVALID_HISTORY = "Invalid session history from qeld.";
export const NO_OLDER_CURSOR = "qeld gave no cursor for older messages.";
export const OLDER_OFFLINE = "Older messages aren't available offline";
export const OLDER_FAILED = "Couldn't load older messages";
export const UNREACHABLE_UNSAVED = "The computer is unreachable, and this conversation isn't saved on this device.";
export const UNREACHABLE = "The computer is unreachable.";
export const RUNNER_ERROR = "Runner error";

/** Pages of older turns, from the daemon or the offline copy. */
export const PAGE_TURNS = 20;
/** The most changed turns one incremental history request asks for. */
export const CHANGED_TURNS = 50;
/** A running turn's offline copy is written at most this often while its events arrive. */
export const SAVE_INTERVAL_MS = 5000;
/** Conversations kept in memory, without offline copies, for reopening at once. */
export const CACHE_SIZE = 8;

/** The part of an event stream the store uses (the daemon client's `EventStream` has it). */
export interface TurnStream {
  addEventListener(type: string, listener: (event: StreamEvent) => void): void;
  close(): void;
  onerror: ((error: Error) => void) | null;
}

export type StreamFactory = (url: string, options: EventStreamOptions) => TurnStream;

/** No HTTP answer reached the store: connection, name, TLS, timeout or a refused redirect. */
class UnreachableError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "UnreachableError";
  }
}

const unreachable = (error: unknown) => error instanceof UnreachableError;
const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));
const seg = encodeURIComponent;
const now = () => new Date().toISOString();
/** The last position of an id: the item a live turn changes is nearly always at the end. */
function last_index(items: readonly { id: string }[], id: string): number {
  for (let i = items.length - 1; i >= 0; i--) if (items[i].id === id) return i;
  return -1;
}
const is_event_id = (id: unknown): id is number => typeof id === "number" && Number.isSafeInteger(id);

/** What a history fetch gives: the state to show, the turns to store, and the stored range. */
interface Synced {
  detail: ConversationState;
  save: Bundle[];
  replace: boolean;
  storedFrom: number | null;
  before: string | null;
}

function valid_answer(answer: unknown, id: string, tasksRequired: boolean): asserts answer is ConversationDetail & HistoryResponse {
  const a = answer as Partial<HistoryResponse> | null;
  const ok =
    typeof a === "object" &&
    a !== null &&
    typeof a.session === "object" &&
    a.session !== null &&
    a.session.id === id &&
    (Array.isArray(a.tasks) || (!tasksRequired && a.tasks === undefined));
  if (!ok) throw new Error(INVALID_HISTORY);
}

/**
 * The model of the selected computer's conversations: the list, the open conversation with its
 * turns, and the state of loading, sending and syncing. One instance lives for the whole page;
 * every change ends with one call of the change callback, after which views read it again.
 */
export class ConversationStore {
  machineId = "";
  url = "";
  key = "";
  sessions: Session[] = [];
  sessionId: string | null = null;
  session: Session | null = null;
  tasks: Task[] = [];
  activities: Activity[] = [];
  questions: Question[] = [];
  requests: CollabRequest[] = [];
  ready = false;
  loading = false;
  submitting = false;
  cancelling = false;
  error = "";
  loadError = "";
  sync: SyncState = "";
  olderLoading = false;
  olderError = "";
  collab = false;
  history = false;
  listed = false;
  rev: number | null = null;
  cursor = 0;
  storedFrom: number | null = null;
  before: string | null = null;
  revision = 0;
  recovering: number | null = null;
  /** The chain of offline-copy writes; each starts when the previous one has finished. */
  writes: Promise<void> = Promise.resolve();

  private cache = new Map<string, Snapshot>();
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private source: TurnStream | null = null;

  constructor(
    private readonly changed: () => void,
    private readonly log: (text: string) => void,
    private readonly openStream: StreamFactory,
    private readonly bridge: HistoryBridge,
  ) {}

  // ---- derived values

  get baseUrl(): string {
    return this.url;
  }

  get currentTask(): Task | null {
    return this.tasks.length > 0 ? this.tasks[this.tasks.length - 1] : null;
  }

  get busy(): boolean {
    const task = this.currentTask;
    return task !== null && !is_final(task.status);
  }

  get canSend(): boolean {
    return this.ready && !this.loading && !this.submitting && !this.busy && this.error === "" && this.sync !== "offline";
  }

  get hasOlder(): boolean {
    const first = this.tasks[0];
    return this.history && (first && typeof first.seq === "number" ? first.seq : 1) > 1;
  }

  get pendingQuestions(): Question[] {
    return this.questions.filter((q) => q.status === "pending");
  }

  /** The open conversation as one value, while it is loaded. */
  snapshot(): Snapshot | null {
    if (!this.session || this.session.id !== this.sessionId) return null;
    return { session: this.session, tasks: this.tasks, activities: this.activities, questions: this.questions, rev: this.rev };
  }

  /** The number of conversations kept in memory for reopening (only without offline copies). */
  get cached(): string[] {
    return [...this.cache.keys()];
  }

  private signal(): void {
    this.changed();
  }

  private fail(error: unknown): void {
    const text = message_of(error);
    this.error = text;
    this.log(text);
    this.signal();
  }

  // ---- requests

  private async request<T>(path: string, init: RequestInit = {}, base = this.url): Promise<T> {
    let response: Response;
    try {
      response = await daemon_fetch(base, base + path, init);
    } catch (error) {
      if (error instanceof UnauthorizedError) throw error;
      throw new UnreachableError(message_of(error));
    }
    if (response.status === 404 && path.endsWith("/sessions")) throw new Error(UPDATE_QELD);
    if (response.status === 204) return undefined as T;
    const text = await response.text();
    const ok = response.status >= 200 && response.status <= 299;
    let body: unknown;
    try {
      body = JSON.parse(text);
    } catch (error) {
      if (ok) throw error;
      body = {};
    }
    if (!ok) throw error_from_body(body, response.status);
    return body as T;
  }

  private post<T>(path: string, body?: unknown, base?: string): Promise<T> {
    const init: RequestInit =
      body === undefined ? { method: "POST" } : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
    return this.request<T>(path, init, base);
  }

  private patch(id: string, changes: Record<string, unknown>): Promise<Session> {
    return this.request<Session>(`/sessions/${seg(id)}`, {
      method: "PATCH",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(changes),
    });
  }

  private async fetchList(): Promise<Session[]> {
    const body = await this.request<{ sessions?: unknown }>("/sessions");
    if (!body || !Array.isArray(body.sessions)) throw new Error(INVALID_LIST);
    return body.sessions as Session[];
  }

  /** The daemon's features; null when Health could not be read. */
  private async probe(): Promise<{ history: boolean; collab: boolean } | null> {
    try {
      const health = await this.request<{ features?: unknown }>("/health");
      const features = Array.isArray(health?.features) ? health.features : [];
      return { history: features.includes("sessionHistory"), collab: features.includes("agentCollaboration") };
    } catch {
      return null;
    }
  }

  private async fetchDetail(id: string, since: number | null): Promise<ConversationDetail> {
    const query = since !== null ? `?since=${seg(String(since))}` : "";
    const answer = await this.request<unknown>(`/sessions/${seg(id)}${query}`);
    valid_answer(answer, id, true);
    return answer;
  }

  private async fetchPage(id: string, query: string): Promise<HistoryResponse> {
    const answer = await this.request<unknown>(`/sessions/${seg(id)}/history?${query}`);
    valid_answer(answer, id, false);
    return answer;
  }

  // ---- binding

  async setMachine(machineId: string, baseUrl: string, remembered?: string | null, key?: string): Promise<void> {
    this.unbind(machineId, baseUrl.endsWith("/") ? baseUrl.slice(0, -1) : baseUrl);
    this.key = key ?? machineId;
    this.collab = false;
    this.listed = false;
    this.newChat();
    this.cache.clear();
    const revision = this.revision;
    this.loading = true;
    this.signal();

    const [list, probe] = await Promise.allSettled([this.fetchList(), this.probe()]);
    if (revision !== this.revision) return;
    if (list.status === "fulfilled") {
      const features = probe.status === "fulfilled" ? probe.value : null;
      this.history = features?.history ?? false;
      this.collab = features?.collab ?? false;
      this.sessions = list.value;
      this.listed = true;
      this.prune();
      this.ready = true;
      this.loading = false;
      this.select(remembered);
      return;
    }
    this.loading = false;
    if (!unreachable(list.reason)) return this.fail(list.reason);
    let saved: Session[] = [];
    try {
      saved = await this.bridge.list(this.key);
    } catch {
      saved = [];
    }
    if (revision !== this.revision) return;
    if (saved.length === 0) return this.fail(list.reason);
    this.log(`qeld unreachable; showing ${saved.length} saved conversations`);
    this.history = true;
    this.sessions = [...saved].sort((a, b) => {
      const x = a.updatedAt ?? "";
      const y = b.updatedAt ?? "";
      return x < y ? 1 : x > y ? -1 : 0;
    });
    this.ready = true;
    this.sync = "offline";
    this.select(remembered);
  }

  private select(remembered: string | null | undefined): void {
    if (remembered === null) return this.signal();
    const id = remembered !== undefined && this.sessions.some((s) => s.id === remembered) ? remembered : this.sessions[0]?.id;
    if (id === undefined) return this.signal();
    void this.open(id);
  }

  detach(): void {
    this.unbind("", "");
    this.newChat();
    this.cache.clear();
  }

  /** The bound computer was removed: a pending save is dropped, so its removed copy stays removed. */
  forgetComputer(): void {
    this.dropSaveTimer();
  }

  /** Leaves the bound computer's list; a pending save of its open turn is written first. */
  private unbind(machineId: string, url: string): void {
    this.flushPendingSave();
    this.machineId = machineId;
    this.url = url;
    this.history = false;
    this.sync = "";
    this.sessions = [];
    this.ready = false;
  }

  // ---- leaving and opening

  private remember(): void {
    const snap = this.snapshot();
    if (!snap) return;
    if (this.history) {
      if (this.saveTimer !== null) this.saveCurrentNow();
      return;
    }
    this.cache.delete(snap.session.id);
    this.cache.set(snap.session.id, snap);
    if (this.cache.size > CACHE_SIZE) this.cache.delete(this.cache.keys().next().value as string);
  }

  newChat(): void {
    this.remember();
    this.revision += 1;
    this.closeStream();
    this.requests = [];
    this.cursor = 0;
    this.sessionId = null;
    this.session = null;
    this.rev = null;
    this.tasks = [];
    this.activities = [];
    this.questions = [];
    this.error = "";
    this.loadError = "";
    this.loading = false;
    this.cancelling = false;
    this.signal();
  }

  private apply(state: ConversationState): void {
    this.session = state.session;
    this.tasks = state.tasks;
    this.activities = state.activities ?? [];
    this.questions = state.questions ?? [];
    this.rev = state.rev;
    this.cursor = this.currentTask?.eventId ?? 0;
    if (!this.busy) this.cancelling = false;
  }

  async open(id: string): Promise<void> {
    this.remember();
    const revision = ++this.revision;
    this.closeStream();
    this.cursor = 0;
    this.sessionId = id;
    this.session = null;
    this.rev = null;
    this.storedFrom = null;
    this.before = null;
    this.tasks = [];
    this.activities = [];
    this.questions = [];
    this.olderLoading = false;
    this.olderError = "";
    this.loadError = "";
    if (this.sync === "syncing" || this.sync === "failed") this.sync = "";
    let applied = false;
    if (!this.history) {
      const cached = this.cache.get(id);
      if (cached) {
        this.apply(cached);
        applied = true;
      }
    }
    this.error = "";
    this.loading = !applied;
    this.cancelling = false;
    this.signal();

    try {
      if (this.history) {
        let copy = null;
        try {
          copy = await this.bridge.load(this.key, id, null, PAGE_TURNS);
        } catch (error) {
          this.log(`reading the local copy failed: ${message_of(error)}`);
        }
        if (revision !== this.revision) return;
        if (copy && copy.turns.length > 0) {
          this.apply(assemble(copy.session, copy.turns, copy.syncRev || null));
          this.storedFrom = copy.oldest;
          this.before = copy.cursor;
          this.loading = false;
        }
        this.sync = "syncing";
        this.signal();
        const synced = await this.fetchHistory();
        if (revision !== this.revision) return;
        this.applySynced(synced);
      } else {
        const detail = await this.fetchDetail(id, applied ? this.rev : null);
        if (revision !== this.revision) return;
        this.apply(partial_merge(this.snapshot(), detail));
      }
      this.loading = false;
      this.signal();
      this.subscribe();
      void this.loadRequests();
    } catch (error) {
      if (revision !== this.revision) return;
      this.loading = false;
      this.syncFailed(error);
    }
  }

  // ---- history

  private async fetchHistory(): Promise<Synced> {
    const id = this.sessionId as string;
    if (this.rev !== null && this.tasks.length > 0) {
      const answer = await this.fetchPage(id, `since=${seg(String(this.rev))}&limit=${CHANGED_TURNS}`);
      if (!answer.reset) {
        const threshold = typeof this.tasks[0]?.seq === "number" ? this.tasks[0].seq : 0;
        const page = state_of(answer);
        const detail = page_merge(this.snapshot(), page, threshold);
        detail.rev = page.rev;
        const lower = this.storedFrom ?? threshold;
        const save = group(page).filter((b) => (typeof b.task.seq === "number" ? b.task.seq : lower) >= lower);
        return { detail, save, replace: false, storedFrom: lower, before: this.before };
      }
      this.log("history reset by qeld; loading the newest page");
    }
    const answer = await this.fetchPage(id, `limit=${PAGE_TURNS}`);
    const detail = state_of(answer);
    const save = group(detail);
    if (save.length > 0 && answer.before) save[0] = { ...save[0], cursor: answer.before };
    return { detail, save, replace: true, storedFrom: oldest_seq(detail), before: answer.before ?? null };
  }

  private applySynced(synced: Synced): void {
    this.apply(synced.detail);
    this.storedFrom = synced.storedFrom;
    this.before = synced.before;
    this.sync = "";
    this.save(synced.save, synced.replace);
  }

  async loadOlder(): Promise<void> {
    const first = this.tasks[0];
    if (!this.hasOlder || this.olderLoading || !this.session || typeof first?.seq !== "number") return;
    const s0 = first.seq;
    const id = this.session.id;
    const revision = this.revision;
    this.olderLoading = true;
    this.olderError = "";
    this.signal();
    try {
      let page: ConversationState | null = null;
      if (this.storedFrom !== null && this.storedFrom < s0) {
        let copy = null;
        try {
          copy = await this.bridge.load(this.key, id, s0, PAGE_TURNS);
        } catch (error) {
          this.log(`reading the local copy failed: ${message_of(error)}`);
        }
        if (copy && copy.turns.length > 0 && this.session) page = assemble(this.session, copy.turns, this.rev);
      }
      if (!page) {
        if (this.before === null) throw new Error(NO_OLDER_CURSOR);
        const answer = await this.fetchPage(id, `before=${seg(this.before)}&limit=${PAGE_TURNS}`);
        if (revision !== this.revision) return;
        const fetched = state_of(answer);
        const bundles = group(fetched);
        if (answer.before && bundles.length > 0) bundles[0] = { ...bundles[0], cursor: answer.before };
        this.storedFrom = oldest_seq(fetched);
        this.before = answer.before ?? null;
        page = { ...fetched, session: { ...(this.session as Session), messages: fetched.session.messages } };
        this.save(bundles, false);
      }
      if (revision !== this.revision) return;
      const merged = page_merge(this.snapshot(), page, oldest_seq(page) ?? s0);
      merged.rev = this.rev;
      this.apply(merged);
    } catch (error) {
      if (revision !== this.revision) return;
      this.log(`loading older turns failed: ${message_of(error)}`);
      this.olderError = unreachable(error) ? OLDER_OFFLINE : OLDER_FAILED;
    } finally {
      if (revision === this.revision) {
        this.olderLoading = false;
        this.signal();
      }
    }
  }

  // ---- the running turn

  private closeStream(): void {
    this.source?.close();
    this.source = null;
  }

  /** Follows the current turn's events, when it has not ended. */
  subscribe(): void {
    const task = this.currentTask;
    if (!task || is_final(task.status)) return;
    this.closeStream();
    const revision = this.revision;
    const base = this.url;
    const url = `${base}/tasks/${seg(task.id)}/events?after=${this.cursor}`;
    let source: TurnStream | null = null;
    const current = () => source !== null && this.source === source && this.revision === revision;
    source = this.openStream(url, {
      headers: () => auth_headers(base),
      resumeParam: "after",
      onUnauthorized: () => {
        notify_unauthorized(base);
        if (!current()) return;
        this.closeStream();
        this.fail(new UnauthorizedError());
      },
    });
    this.source = source;
    for (const type of TASK_EVENT_TYPES) {
      source.addEventListener(type, (event) => {
        if (current() && event.data !== "") this.onTaskEvent(type, event.data, task.id);
      });
    }
    source.onerror = () => {
      if (!current()) return;
      this.log("SSE interrupted; reconnecting and restoring history");
      void this.recover(revision, true);
    };
  }

  private replaceTask(id: string, change: (task: Task) => Task): void {
    const at = last_index(this.tasks, id);
    if (at < 0) return;
    const tasks = [...this.tasks];
    tasks[at] = change(tasks[at]);
    this.tasks = tasks;
  }

  private setListedStatus(id: string, change: Partial<Session>): void {
    const at = this.sessions.findIndex((s) => s.id === id);
    if (at < 0) return;
    const sessions = [...this.sessions];
    sessions[at] = { ...sessions[at], ...change };
    this.sessions = sessions;
  }

  private onTaskEvent(type: string, data: string, taskId: string): void {
    let event: TaskEvent;
    try {
      event = JSON.parse(data) as TaskEvent;
    } catch (error) {
      this.log(`event decode failed: ${message_of(error)}`);
      return;
    }
    if (typeof event !== "object" || event === null) return;
    if (!is_event_id(event.id) || event.id <= this.cursor) return;
    if (this.currentTask?.id !== taskId) return;
    const id = event.id;
    this.cursor = id;
    this.replaceTask(taskId, (t) => ({ ...t, eventId: id }));
    const text = typeof event.message === "string" ? event.message : event.status ?? event.activity?.title ?? "";
    this.log(`${type}: ${text}`);

    if (type === "activity" && event.activity) {
      const activity = event.activity;
      const at = this.activities.findIndex((a) => a.id === activity.id);
      this.activities = at >= 0 ? this.activities.map((a, i) => (i === at ? activity : a)) : [...this.activities, activity];
    } else if (type === "question" && event.question) {
      this.upsertQuestion(event.question, false);
    } else if (type === "usage" && event.usage) {
      const usage = event.usage;
      this.replaceTask(taskId, (t) => ({ ...t, usage }));
    } else if (type === "message" && typeof event.messageId === "string" && typeof event.message === "string" && this.session) {
      this.applyMessage(taskId, event);
    }

    let ended = false;
    if (typeof event.status === "string" && this.session) {
      const status = event.status;
      ended = is_final(status);
      this.replaceTask(taskId, (t) => {
        const next: Task = { ...t, status, error: status === "failed" ? event.message : undefined };
        if (status === "running") {
          next.startedAt = t.startedAt ?? event.timestamp;
          next.queuePosition = undefined;
          next.queueReason = undefined;
        }
        if (ended) next.finishedAt = t.finishedAt ?? event.timestamp;
        return next;
      });
      this.session = { ...this.session, status };
      this.setListedStatus(this.session.id, { status });
      if (ended) {
        this.session = { ...this.session, activeTaskId: undefined };
        this.setListedStatus(this.session.id, { activeTaskId: undefined });
        this.cancelling = false;
        this.saveCurrentNow();
        this.closeStream();
        void this.recover(this.revision, false);
      }
    } else if (type === "error") {
      this.error = typeof event.message === "string" && event.message !== "" ? event.message : RUNNER_ERROR;
      this.log(this.error);
    }
    if (!ended && !is_final(this.currentTask?.status)) this.throttledSave();
    this.signal();
  }

  private applyMessage(taskId: string, event: TaskEvent): void {
    const session = this.session as Session;
    const user = event.role === "user";
    const id = user ? (event.messageId as string) : `${taskId}:${event.messageId}`;
    const messages = session.messages ?? [];
    const at = last_index(messages, id);
    const next = [...messages];
    if (at >= 0) {
      next[at] = { ...messages[at], content: event.message };
    } else {
      const message: Message = { id, taskId, role: user ? "user" : "assistant", content: event.message };
      if (event.timestamp !== undefined) message.createdAt = event.timestamp;
      next.push(message);
    }
    this.session = { ...session, messages: next };
  }

  /** Fetches the open conversation again after an interruption or the end of a turn. */
  async recover(revision: number, indicator: boolean): Promise<void> {
    if (this.recovering === revision || this.sessionId === null) return;
    this.recovering = revision;
    const id = this.sessionId;
    try {
      if (this.history && indicator) {
        this.sync = "syncing";
        this.signal();
      }
      let synced: Synced | null = null;
      let fetched: ConversationState;
      if (this.history) {
        synced = await this.fetchHistory();
        fetched = synced.detail;
      } else {
        const detail = await this.fetchDetail(id, this.rev);
        if (revision !== this.revision) return;
        fetched = partial_merge(this.snapshot(), detail);
      }
      if (revision !== this.revision) return;
      const last = fetched.tasks.at(-1);
      const current = this.currentTask;
      if (!last || last.id !== current?.id || (last.eventId ?? 0) >= this.cursor || is_final(last.status)) {
        if (synced) this.applySynced(synced);
        else this.apply(fetched);
        this.error = "";
        if (this.busy) {
          if (last?.id !== current?.id || this.source === null) this.subscribe();
        } else {
          this.closeStream();
        }
        this.signal();
      } else {
        // The stream has already delivered more than this answer holds.
        if (this.sync === "syncing") this.sync = "";
        this.signal();
      }
      const list = await this.fetchList();
      if (revision !== this.revision) return;
      this.sessions = list;
      this.signal();
    } catch (error) {
      this.log(`history recovery failed: ${message_of(error)}`);
      if (revision !== this.revision) return;
      if (error instanceof UnauthorizedError) {
        this.closeStream();
        this.fail(error);
      } else if (this.history) {
        this.syncFailed(error);
      }
    } finally {
      if (this.recovering === revision) this.recovering = null;
    }
  }

  private syncFailed(error: unknown): void {
    const authorization = error instanceof UnauthorizedError;
    const offline = unreachable(error);
    if (this.history && this.sessionId !== null && error instanceof ApiError && error.status === 404) {
      this.log(`conversation ${this.sessionId} is gone from qeld`);
      this.removeSession(this.sessionId);
      return;
    }
    if (this.tasks.length === 0 && !authorization) {
      this.log(`loading the conversation failed: ${message_of(error)}`);
      this.loadError = offline ? (this.history ? UNREACHABLE_UNSAVED : UNREACHABLE) : message_of(error);
      this.sync = this.history && offline ? "offline" : "";
      this.signal();
      return;
    }
    if (this.history && !authorization) {
      this.log(`sync failed: ${message_of(error)}`);
      this.sync = offline ? "offline" : "failed";
      this.signal();
      return;
    }
    this.fail(error);
  }

  // ---- starting and steering turns

  async submit(prompt: string, options: SubmitOptions = {}): Promise<boolean> {
    if (!this.canSend || prompt.trim() === "") return false;
    const revision = ++this.revision;
    const base = this.url;
    const openId = this.sessionId;
    this.submitting = true;
    this.error = "";
    this.signal();
    try {
      const body: Record<string, unknown> = { prompt };
      if (openId) body.sessionId = openId;
      if (!openId && options.runner) body.runner = options.runner;
      if (options.model) body.model = options.model;
      if (options.effort) body.effort = options.effort;
      if (options.attachments?.length) body.attachments = options.attachments;
      if (options.mentions?.length) body.mentions = options.mentions;
      const task = await this.post<Task>("/tasks", body, base);
      if (!task || typeof task.sessionId !== "string" || task.sessionId === "") throw new Error(UPDATE_QELD);
      this.log(`created turn ${task.id} in session ${task.sessionId}`);
      if (revision !== this.revision) return false;

      const sessionId = task.sessionId;
      const created = now();
      const base_session: Session =
        this.session && openId !== null && this.session.id === openId
          ? this.session
          : { id: sessionId, title: prompt, status: task.status, ...(options.runner ? { runner: options.runner } : {}) };
      const user: Message = { id: `${task.id}:user`, taskId: task.id, role: "user", content: prompt, createdAt: created };
      this.sessionId = sessionId;
      this.session = {
        ...base_session,
        id: sessionId,
        activeTaskId: task.id,
        status: task.status,
        messages: [...(base_session.messages ?? []), user],
      };
      this.tasks = [...this.tasks, task];
      const old = this.sessions.find((s) => s.id === sessionId);
      const entry: Session = {
        ...old,
        id: sessionId,
        title: this.session.title,
        status: task.status,
        activeTaskId: task.id,
        updatedAt: task.createdAt ?? created,
      };
      this.sessions = [entry, ...this.sessions.filter((s) => s.id !== sessionId)];
      this.cursor = typeof task.eventId === "number" ? task.eventId : 0;
      this.signal();
      this.saveCurrentNow();
      this.subscribe();
      void this.recover(this.revision, false);
      return true;
    } catch (error) {
      if (revision === this.revision) this.fail(error);
      return false;
    } finally {
      this.submitting = false;
      this.signal();
    }
  }

  async cancel(): Promise<void> {
    const task = this.currentTask;
    if (!task || !this.busy || this.cancelling) return;
    const revision = this.revision;
    this.cancelling = true;
    this.signal();
    try {
      await this.post(`/tasks/${seg(task.id)}/cancel`);
      this.log(`cancel requested for ${task.id}`);
    } catch (error) {
      if (revision !== this.revision) return;
      this.cancelling = false;
      this.fail(error);
    }
  }

  async steer(prompt: string): Promise<boolean> {
    const task = this.currentTask;
    if (!task || task.status !== "running" || prompt.trim() === "") return false;
    try {
      await this.post(`/tasks/${seg(task.id)}/steer`, { prompt });
      return true;
    } catch (error) {
      this.fail(error);
      return false;
    }
  }

  async answer(question: Question, body: unknown): Promise<boolean> {
    const taskId = question.taskId ?? "";
    const sessionId = this.sessionId;
    try {
      const updated = await this.post<Question>(`/tasks/${seg(taskId)}/questions/${seg(question.id)}/answer`, body);
      // An answer that arrives after another conversation was opened belongs to none shown.
      if (updated && typeof updated === "object" && this.sessionId === sessionId) {
        this.upsertQuestion({ ...question, ...updated }, true);
      }
      return true;
    } catch (error) {
      this.fail(error);
      return false;
    }
  }

  private upsertQuestion(question: Question, signal: boolean): void {
    const at = this.questions.findIndex((q) => q.id === question.id);
    this.questions = at >= 0 ? this.questions.map((q, i) => (i === at ? question : q)) : [...this.questions, question];
    const taskId = question.taskId;
    if (taskId !== undefined) {
      const waiting = this.questions.some((q) => q.taskId === taskId && q.status === "pending");
      this.replaceTask(taskId, (t) => ({ ...t, waiting }));
      if (this.currentTask?.id === taskId && this.session) {
        this.session = { ...this.session, waiting };
        this.setListedStatus(this.session.id, { waiting });
      }
    }
    if (signal) this.signal();
  }

  // ---- conversations and the queue

  applySession(session: Session): void {
    if (!this.ready) return;
    const { messages: _messages, ...fields } = session;
    const old = this.sessions.find((s) => s.id === session.id);
    // The daemon reports an archiving to every listener, and its event can come after the answer
    // to our own PATCH removed the conversation: an archived one is updated, never brought back.
    if (!old && session.archived === true) return;
    this.sessions = [{ ...old, ...fields }, ...this.sessions.filter((s) => s.id !== session.id)];
    if (this.session && session.id === this.sessionId) {
      const open: Session = { ...this.session };
      for (const key of ["title", "pinned", "archived", "model", "effort"] as const) {
        if (key in session) (open as Record<string, unknown>)[key] = session[key];
      }
      this.session = open;
    }
    this.signal();
  }

  removeSession(id: string): void {
    if (this.history) this.queueWrite(() => this.bridge.remove(this.key, id), "removing");
    const listed = this.sessions.some((s) => s.id === id);
    if (listed || this.sessionId === id) {
      this.sessions = this.sessions.filter((s) => s.id !== id);
      if (this.sessionId === id) {
        // A pending save of this conversation would bring back the copy just removed.
        this.dropSaveTimer();
        this.session = null;
        this.newChat();
      } else {
        this.signal();
      }
    }
    this.cache.delete(id);
  }

  async patchSession(id: string, changes: Partial<Pick<Session, "title" | "pinned" | "archived" | "model" | "effort">>): Promise<void> {
    try {
      const session = await this.patch(id, changes);
      if (session?.archived === true) this.removeSession(session.id ?? id);
      else if (session && typeof session === "object") this.applySession({ ...session, id: session.id ?? id });
    } catch (error) {
      this.fail(error);
    }
  }

  /** Gives a conversation's agent a handle (an empty one removes it); an error text, else "". */
  async setHandle(id: string, handle: string, take: boolean): Promise<string> {
    try {
      const session = await this.patch(id, take ? { handle, takeHandle: true } : { handle });
      if (session && typeof session === "object") this.applySession({ ...session, id: session.id ?? id });
      if (take) {
        this.sessions = this.sessions.map((s) => {
          if (s.id === id || s.handle !== handle) return s;
          const { handle: _gone, ...rest } = s;
          return rest as Session;
        });
      }
      this.signal();
      return "";
    } catch (error) {
      return message_of(error);
    }
  }

  async deleteSession(id: string): Promise<void> {
    try {
      await this.request(`/sessions/${seg(id)}`, { method: "DELETE" });
      this.removeSession(id);
    } catch (error) {
      this.fail(error);
    }
  }

  private setQueue(position: number | undefined, reason: string | undefined): void {
    const task = this.currentTask as Task;
    if (task.queuePosition === position && task.queueReason === reason) return;
    this.replaceTask(task.id, (t) => ({ ...t, queuePosition: position, queueReason: reason }));
    this.signal();
  }

  applyQueue(queue: QueueRecord): void {
    const task = this.currentTask;
    if (!task || task.status !== "queued") return;
    const entry = Array.isArray(queue?.queued) ? queue.queued.find((e) => e.id === task.id) : undefined;
    this.setQueue(entry?.queuePosition, entry?.queueReason);
  }

  applyTask(record: Task): void {
    const task = this.currentTask;
    if (!task || task.id !== record.id || task.status !== "queued" || record.status !== "queued") return;
    this.setQueue(record.queuePosition, record.queueReason);
  }

  // ---- collaboration requests

  async loadRequests(): Promise<void> {
    const id = this.sessionId;
    if (!this.collab || id === null) {
      this.requests = [];
      return;
    }
    try {
      const answer = await this.request<{ requests?: unknown }>(`/collab?session=${seg(id)}`);
      if (this.sessionId !== id) return;
      this.requests = Array.isArray(answer?.requests) ? (answer.requests as CollabRequest[]) : [];
      this.signal();
    } catch (error) {
      this.log(`loading collaboration requests failed: ${message_of(error)}`);
    }
  }

  applyRequest(request: CollabRequest): void {
    const id = this.sessionId;
    if (id === null || (request.from !== id && request.to !== id)) return;
    const at = this.requests.findIndex((r) => r.id === request.id);
    this.requests = at >= 0 ? this.requests.map((r, i) => (i === at ? request : r)) : [request, ...this.requests];
    this.signal();
  }

  /** Cancels a collaboration request; the answer's `turnKept` text, else "". */
  async cancelRequest(id: string, stopTurn: boolean): Promise<string> {
    try {
      const answer = await this.post<CollabRequest>(`/collab/requests/${seg(id)}/cancel${stopTurn ? "?stopTurn=true" : ""}`);
      if (!answer || typeof answer !== "object") return "";
      this.applyRequest(answer);
      return typeof answer.turnKept === "string" ? answer.turnKept : "";
    } catch (error) {
      this.fail(error);
      return "";
    }
  }

  // ---- refreshing

  retry(): void {
    if (this.sessionId !== null && this.loadError !== "" && !this.loading) void this.open(this.sessionId);
  }

  resync(): void {
    if (this.loadError !== "") return this.retry();
    if (!this.history || this.sessionId === null || this.sync === "syncing" || this.recovering !== null) return;
    if (this.listed) void this.recover(this.revision, true);
    else void this.refresh();
  }

  retrySync(): void {
    if (!this.listed) {
      void this.refresh();
      return;
    }
    if (this.sessionId !== null) void this.recover(this.revision, true);
  }

  async refresh(): Promise<void> {
    const revision = this.revision;
    const [list, probe] = await Promise.allSettled([this.fetchList(), this.listed ? Promise.resolve(null) : this.probe()]);
    if (revision !== this.revision) return;
    if (list.status === "rejected") return this.fail(list.reason);
    const features = probe.status === "fulfilled" ? probe.value : null;
    if (features) {
      this.history = features.history;
      this.collab = features.collab;
    }
    this.sessions = list.value;
    this.listed = true;
    this.prune();
    if (this.sync === "offline") this.sync = "";
    this.ready = true;
    if (this.sessionId !== null) {
      void this.open(this.sessionId);
    } else {
      this.error = "";
      this.signal();
    }
  }

  // ---- offline copies

  private queueWrite(write: () => Promise<void>, what: "saving" | "removing" | "pruning"): void {
    this.writes = this.writes.then(write).catch((error) => this.log(`${what} the local copy failed: ${message_of(error)}`));
  }

  private save(bundles: Bundle[], replace: boolean): void {
    if (!this.history || !this.session || (bundles.length === 0 && !replace)) return;
    const { messages: _messages, ...rest } = this.session;
    // Copied now: later changes of the open conversation must not alter a queued save.
    const session = structuredClone(rest) as Session;
    const copies = structuredClone(bundles);
    const keep = keep_list(session.id, this.sessions);
    const key = this.key;
    const syncRev = this.rev ?? 0;
    this.queueWrite(() => this.bridge.save(key, session, syncRev, copies, replace, keep), "saving");
  }

  private dropSaveTimer(): void {
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    this.saveTimer = null;
  }

  private saveCurrentNow(): void {
    this.dropSaveTimer();
    const snap = this.snapshot();
    const task = this.currentTask;
    if (!snap || !task) return;
    this.save(group(snap, new Set([task.id])), false);
  }

  private throttledSave(): void {
    if (this.saveTimer !== null || !this.history) return;
    const revision = this.revision;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      if (revision === this.revision) this.saveCurrentNow();
    }, SAVE_INTERVAL_MS);
  }

  /** A pending throttled save is written before the store leaves its computer. */
  private flushPendingSave(): void {
    if (this.saveTimer !== null && this.history) this.saveCurrentNow();
  }

  private prune(): void {
    if (!this.history) return;
    const key = this.key;
    const ids = this.sessions.map((s) => s.id);
    this.queueWrite(() => this.bridge.prune(key, ids), "pruning");
  }
}
