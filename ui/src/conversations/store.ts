import { keep_list, type HistoryBridge } from "../history/bridge";
import { CopyWriter } from "./copy-writer";
import { DaemonRequests, INVALID_TURN, REQUEST_TIMEOUT_MS, UPDATE_QELD, UnreachableError, message_of, seg, unreachable } from "./daemon-requests";
import { ListChanges, newest_first } from "./list-changes";
import { assemble, group, partial_merge, type ConversationState } from "./merge";
import { ConversationSync, PAGE_TURNS, UNREACHABLE, UNREACHABLE_UNSAVED } from "./sync";
import { TurnFollower, last_index, type StreamFactory } from "./turn-stream";
import { UnconfirmedSends, type SentMessage } from "./unconfirmed";
import {
  is_final,
  type Activity,
  type Bundle,
  type CollabRequest,
  type Message,
  type Question,
  type QueueRecord,
  type Session,
  type Snapshot,
  type SubmitOptions,
  type SyncState,
  type Task,
} from "./types";

export { UPDATE_QELD, INVALID_LIST, INVALID_HISTORY, INVALID_TURN, REQUEST_TIMEOUT_MS } from "./daemon-requests";
export {
  OLDER_OFFLINE,
  OLDER_FAILED,
  UNREACHABLE_UNSAVED,
  UNREACHABLE,
  PAGE_TURNS,
  CHANGED_TURNS,
} from "./sync";
export { SAVE_INTERVAL_MS } from "./copy-writer";
export { RUNNER_ERROR, type StreamFactory, type TurnStream } from "./turn-stream";

/** Conversations kept in memory, without offline copies, for reopening at once. */
export const CACHE_SIZE = 8;

/** The shortest time between two retries that Health's usual answers start. */
export const RETRY_ON_ANSWER_MS = 10_000;

/** What the user asked for when a request to the daemon failed: the words for it say what did not happen. */
export type Action = "send" | "steer" | "answer" | "stop" | "change" | "other";

const NOT_DONE: Record<Action, string> = {
  send: " Your message was not sent.",
  steer: " Your message was not sent.",
  answer: " Your answer was not sent.",
  stop: " The agent was not stopped.",
  change: " Nothing was changed.",
  other: "",
};

/** The words for a request that reached no daemon; `who` is the computer's name. */
export function unreachable_text(who: string, action: Action): string {
  return `${who || "The computer"} is not reachable.${NOT_DONE[action]}`;
}

/** The words for a request the daemon took and never answered: it may or may not have been carried out. */
export function unconfirmed_text(who: string, action: "send" | "steer" | "answer"): string {
  const what = action === "answer" ? "Your answer" : "Your message";
  return `${who || "The computer"} did not answer in time. ${what} is not confirmed yet.`;
}

const now = () => new Date().toISOString();

/**
 * The list of a computer that cannot be reached: what it listed last, then the saved copies it did
 * not list, newest first. Its own entries tell what waits; a copy only tells what was saved.
 */
export function beside_copies(listed: readonly Session[], saved: readonly Session[]): Session[] {
  const ids = new Set(listed.map((s) => s.id));
  return newest_first([...listed.map(({ messages: _messages, ...s }) => s as Session), ...saved.filter((s) => !ids.has(s.id))]);
}

/**
 * A session record without the fields the daemon leaves out when they are unset: a record it
 * sends without them means they were cleared (a removed handle, the default model or effort).
 */
function without_cleared(session: Session | undefined): Partial<Session> {
  if (!session) return {};
  const { handle: _handle, model: _model, effort: _effort, ...rest } = session;
  return rest;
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
  /** The bound computer's name, for the words of a failure. */
  name = "";
  /**
   * Whether the bound computer answers, as its Health tells (the one source the header and the
   * sidebar read too). While it does not, nothing can be sent.
   */
  reachable = true;
  /** A message sent earlier that turned out to have reached the daemon: the composer lets go of its draft. */
  delivered: { prompt: string; count: number; sessionId: string } | null = null;
  /**
   * The title ("" without one) of the open conversation that its daemon no longer had, while the
   * new chat that took its place shows: the user is told why their conversation went.
   */
  gone: string | null = null;
  /** The text of the current `error` when it came from a computer that could not be reached. */
  private unreachableError = "";
  /** The binding's list found no computer: what it was to open, for when the computer answers. */
  private bindFailed: { remembered: string | null | undefined } | null = null;
  private refreshing = 0;
  /** When Health's answer last retried what had failed without Health seeing the computer gone. */
  private retriedAt = 0;
  /** A conversation asked for while the bound computer's list loads, to be opened once it arrives. */
  private wanted: string | null | undefined = undefined;
  /** Counts the computers bound so far: an answer of the daemon belongs to the one it was asked of. */
  binding = 0;
  /**
   * Lists of the bound computer on their way before it is ready (the binding's own, a second try,
   * a refresh the global stream asked for): while any is, events are kept for them to merge with.
   */
  private listing = 0;
  /** What events changed in `sessions`, so that a list asked for earlier does not undo it. */
  private readonly changes = new ListChanges();
  /** How long a request to the daemon may take before it counts as unreachable. */
  requestTimeoutMs = REQUEST_TIMEOUT_MS;
  /**
   * The open conversation's saved copy could not be read when it was opened. What it holds is
   * unknown, so nothing is written onto it while the conversation stays open: the newest page in
   * place of its turns would drop those below, and turns added onto it could sit above a gap or
   * move its revision past changes it never got. The next opening reads it again.
   */
  private copyUnread = false;
  /**
   * The revision whose `open` is still fetching the conversation, and a turn started elsewhere
   * that an event named meanwhile: the fetch is left to `open`, which follows that turn itself
   * when its answer holds it and recovers once it has applied when it does not.
   */
  private opening: { revision: number; started: string | null; focused: boolean } | null = null;
  /**
   * A turn of the open conversation that an event named while our own send was on its way: left
   * alone then, as it may be ours, and fetched once the POST has answered if it is not.
   */
  private namedDuringSend: string | null = null;
  /** Conversations whose DELETE from this window is on its way. */
  private readonly deleting = new Set<string>();

  private cache = new Map<string, Snapshot>();
  private readonly daemon: DaemonRequests;
  private readonly copies: CopyWriter;
  private readonly stream: TurnFollower;
  private readonly syncer: ConversationSync;
  /** Messages sent without an answer, checked until the daemon tells whether they arrived. */
  readonly unconfirmed: UnconfirmedSends;

  constructor(
    private readonly changed: () => void,
    private readonly log: (text: string) => void,
    openStream: StreamFactory,
    private readonly bridge: HistoryBridge,
  ) {
    const store = this;
    this.daemon = new DaemonRequests(
      () => this.url,
      () => this.requestTimeoutMs,
      log,
    );
    this.copies = new CopyWriter(bridge, log);
    this.unconfirmed = new UnconfirmedSends(
      {
        get key() {
          return store.key;
        },
        get binding() {
          return store.binding;
        },
        get history() {
          return store.history;
        },
        log,
        arrived: (sent, id) => this.arrived(sent, id),
        lost: (sent) => this.lost(sent),
      },
      this.daemon,
    );
    this.stream = new TurnFollower(
      this,
      {
        signal: () => this.signal(),
        fail: (error) => this.fail(error),
        log,
        upsertQuestion: (question) => this.upsertQuestion(question, false),
        replaceTask: (id, change) => this.replaceTask(id, change),
        setListedStatus: (id, change) => this.setListedStatus(id, change),
        saveNow: () => this.saveCurrentNow(),
        saveSoon: () => this.throttledSave(),
        recover: (revision, indicator, queued) => void this.syncer.recover(revision, indicator, queued),
      },
      openStream,
    );
    this.syncer = new ConversationSync(
      this,
      {
        signal: () => this.signal(),
        fail: (error) => this.fail(error),
        log,
        apply: (state) => this.apply(state),
        save: (bundles, replace) => this.save(bundles, replace),
        subscribe: () => this.subscribe(),
        closeStream: () => this.stream.close(),
        get streamOpen() {
          return store.stream.open;
        },
        listMark: () => this.changes.mark(),
        takeList: (list, mark) => this.takeList(list, mark),
        removeSession: (id) => this.removeSession(id),
        clearError: () => {
          this.error = "";
          this.restoreUnconfirmed();
        },
        get writes() {
          return store.copies.writes;
        },
      },
      this.daemon,
      bridge,
    );
  }

  /** The chain of offline-copy writes; each starts when the previous one has finished. */
  get writes(): Promise<void> {
    return this.copies.writes;
  }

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
    return (
      this.ready &&
      !this.loading &&
      !this.submitting &&
      !this.busy &&
      this.error === "" &&
      this.sync !== "offline" &&
      this.reachable &&
      !this.unconfirmedHere
    );
  }

  /** A message sent from this view has no answer yet: sending again could start its turn twice. */
  get unconfirmedHere(): boolean {
    return this.ready && this.unconfirmed.of(this.sessionId) !== null;
  }

  /** The error stands only because the computer could not be reached: its return clears it. */
  get errorUnreachable(): boolean {
    return this.error !== "" && this.error === this.unreachableError;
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

  private fail(error: unknown, action: Action = "other"): void {
    const text = this.failureText(error, action);
    this.log(text === message_of(error) ? text : `${text} (${message_of(error)})`);
    this.error = text;
    this.unreachableError = unreachable(error) ? text : "";
    this.signal();
  }

  /** The words for a failure: the web view's own network texts never reach the user. */
  private failureText(error: unknown, action: Action): string {
    if (!unreachable(error)) return message_of(error);
    if ((error as UnreachableError).timedOut && (action === "send" || action === "steer" || action === "answer")) return unconfirmed_text(this.name, action);
    return unreachable_text(this.name, action);
  }

  // ---- binding

  /** The bound computer has a new name; an error already shown keeps the words it was given. */
  rename(machineId: string, name: string): void {
    if (machineId === this.machineId) this.name = name;
  }

  /**
   * Binds a computer. `lastListed` is the list it gave last (while another computer was selected):
   * should it not answer now, those conversations stay beside its saved copies, as they would had
   * it gone away while bound.
   */
  async setMachine(machineId: string, baseUrl: string, remembered?: string | null, key?: string, name = "", lastListed: readonly Session[] = []): Promise<void> {
    this.unbind(machineId, baseUrl.endsWith("/") ? baseUrl.slice(0, -1) : baseUrl);
    this.key = key ?? machineId;
    this.name = name;
    this.collab = false;
    this.listed = false;
    this.newChat();
    this.cache.clear();
    const revision = this.revision;
    const binding = this.binding;
    this.loading = true;
    this.listing += 1;
    this.signal();

    const mark = this.changes.mark();
    const [list, probe] = await Promise.allSettled([this.daemon.list(), this.daemon.probe()]);
    if (binding === this.binding) this.listing -= 1;
    if (revision !== this.revision) return;
    if (list.status === "fulfilled") {
      const features = probe.status === "fulfilled" ? probe.value : null;
      this.history = features?.history ?? false;
      this.collab = features?.collab ?? false;
      this.takeList(list.value, mark);
      this.listed = true;
      this.prune();
      this.ready = true;
      this.loading = false;
      // A message sent here before another computer was bound is still not confirmed.
      this.restoreUnconfirmed();
      this.select(remembered);
      return;
    }
    this.loading = false;
    this.dropUnlisted();
    if (!unreachable(list.reason)) return this.fail(list.reason);
    // Bound again by itself once the computer answers (a window started before its daemon).
    this.bindFailed = { remembered };
    let saved: Session[] = [];
    try {
      saved = await this.bridge.list(this.key);
    } catch {
      saved = [];
    }
    if (revision !== this.revision) return;
    const shown = beside_copies(lastListed, saved);
    if (shown.length === 0) return this.fail(list.reason);
    this.bindFailed = null;
    this.log(`qeld unreachable; showing ${shown.length} saved conversations`);
    this.history = true;
    this.takeList(shown, mark);
    this.ready = true;
    this.sync = "offline";
    // Whatever it remembers is opened, with a saved copy or without: its list cannot be read, so
    // nothing tells that the conversation is gone, and one asked for is never swapped for another.
    this.select(remembered, true);
  }

  /**
   * A list asked for before the store is ready failed: what events added for it to merge with goes,
   * unless another list still on its way takes it. Kept, it would be shown, and opened by a
   * shortcut, as the list of a computer that has listed nothing.
   */
  private dropUnlisted(): void {
    if (this.ready || this.listing > 0) return;
    this.sessions = [];
    this.changes.clear();
  }

  /**
   * Opens a conversation of the bound computer (none: a new chat) once its list has arrived, in
   * place of the one remembered when it was bound; nothing when that computer is not the one being
   * bound.
   */
  openWhenListed(machineId: string, id: string | null): void {
    if (machineId !== "" && this.machineId === machineId && !this.ready) this.wanted = id;
  }

  private select(remembered: string | null | undefined, unlisted = false): void {
    if (this.wanted !== undefined) remembered = this.wanted;
    this.wanted = undefined;
    if (remembered === null) return this.signal();
    const id = remembered !== undefined && (unlisted || this.sessions.some((s) => s.id === remembered)) ? remembered : this.sessions[0]?.id;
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
    this.copies.drop();
    this.unconfirmed.forget(this.key);
  }

  /** The paired computers (their keys) changed: a removed one's messages not confirmed go. */
  keepComputers(keys: ReadonlySet<string>): void {
    this.unconfirmed.keepOnly(keys);
  }

  /** Leaves the bound computer's list; a pending save of its open turn is written first. */
  private unbind(machineId: string, url: string): void {
    this.flushPendingSave();
    this.binding += 1;
    this.listing = 0;
    this.changes.clear();
    this.wanted = undefined;
    this.machineId = machineId;
    this.url = url;
    this.history = false;
    this.sync = "";
    this.sessions = [];
    this.ready = false;
    this.reachable = true;
    this.bindFailed = null;
    this.refreshing = 0;
    this.name = "";
  }

  // ---- leaving and opening

  private remember(): void {
    const snap = this.snapshot();
    if (!snap) return;
    if (this.history) {
      if (this.copies.pending) this.saveCurrentNow();
      return;
    }
    this.cache.delete(snap.session.id);
    this.cache.set(snap.session.id, snap);
    if (this.cache.size > CACHE_SIZE) this.cache.delete(this.cache.keys().next().value as string);
  }

  newChat(): void {
    this.remember();
    this.copyUnread = false;
    this.gone = null;
    this.revision += 1;
    this.stream.close();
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
    this.restoreUnconfirmed();
    // "Syncing" and "failed" tell of the conversation left; "offline" stays until the computer answers.
    if (this.sync === "syncing" || this.sync === "failed") this.sync = "";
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
    this.unconfirmed.heard(state.session.id);
    if (!this.busy) this.cancelling = false;
  }

  async open(id: string): Promise<void> {
    this.remember();
    this.copyUnread = false;
    this.gone = null;
    const revision = ++this.revision;
    this.stream.close();
    this.requests = [];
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
    this.restoreUnconfirmed();
    this.loading = !applied;
    this.cancelling = false;
    this.opening = { revision, started: null, focused: false };
    this.signal();

    try {
      if (this.history) {
        let copy = null;
        try {
          copy = await this.bridge.load(this.key, id, null, PAGE_TURNS);
        } catch (error) {
          this.log(`reading the local copy failed: ${message_of(error)}`);
          if (revision === this.revision) this.copyUnread = true;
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
        const synced = await this.syncer.fetchHistory();
        if (revision !== this.revision) return;
        this.syncer.applySynced(synced);
      } else {
        const detail = await this.daemon.detail(id, applied ? this.rev : null);
        if (revision !== this.revision) return;
        this.apply(partial_merge(this.snapshot(), detail));
      }
      const { started, focused } = this.opened(revision);
      this.loading = false;
      this.signal();
      this.subscribe();
      void this.loadRequests();
      // The answer may have been built before that turn began, or before the window's focus
      // asked for the conversation again.
      if (focused) void this.syncer.recover(revision, true, true);
      else if (started !== null && !this.tasks.some((t) => t.id === started)) void this.syncer.recover(revision, false, true);
    } catch (error) {
      if (revision !== this.revision) return;
      this.opened(revision);
      this.loading = false;
      this.syncer.failed(error);
    }
  }

  /** `open` of this revision has its answer: the turn an event named meanwhile, and whether the window's focus came. */
  private opened(revision: number): { started: string | null; focused: boolean } {
    const opening = this.opening;
    if (opening?.revision !== revision) return { started: null, focused: false };
    this.opening = null;
    return { started: opening.started, focused: opening.focused };
  }

    // ---- starting and steering turns

  async submit(prompt: string, options: SubmitOptions = {}): Promise<boolean> {
    if (!this.canSend || prompt.trim() === "") return false;
    const revision = ++this.revision;
    const base = this.url;
    const openId = this.sessionId;
    const key = this.key;
    // What is known before the POST leaves: what the window learns while it waits for the answer
    // (its own turn among it) must count for the message, not against it.
    const before = this.unconfirmed.before(openId !== null ? this.tasks.map((t) => t.id) : this.sessions.map((s) => s.id));
    this.submitting = true;
    this.namedDuringSend = null;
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
      const task = await this.daemon.post<Task>("/tasks", body, base);
      if (!task || typeof task.sessionId !== "string" || task.sessionId === "") throw new Error(UPDATE_QELD);
      // A turn without an id can be neither followed nor saved.
      if (typeof task.id !== "string" || task.id === "") throw new Error(INVALID_TURN);
      this.log(`created turn ${task.id} in session ${task.sessionId}`);
      if (revision !== this.revision) {
        // The same view shown again meanwhile (a daemon restart reads everything again, the computer
        // was bound again): the turn is there to be read, and the message is not offered again as if lost.
        if (key !== this.key || !this.ready || this.sessionId !== openId) return false;
        if (openId === null) {
          void this.open(task.sessionId);
          return true;
        }
        if (this.opening?.revision === this.revision) this.opening.started = task.id;
        else if (!this.tasks.some((t) => t.id === task.id)) void this.syncer.recover(this.revision, false, true);
        return true;
      }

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
      this.changes.touch(sessionId);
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
      // A recovery already running may have asked before the other turn began: another follows it.
      void this.syncer.recover(this.revision, false, this.missingNamedDuringSend());
      return true;
    } catch (error) {
      const unconfirmed = unreachable(error) && (error as UnreachableError).timedOut;
      // Kept whatever is shown by now (the computer may have been bound again meanwhile), and before
      // its words are shown, so that the views see both at once.
      if (unconfirmed) this.unconfirmed.add({ ...before, computer: key, prompt, options, sessionId: openId });
      if (revision !== this.revision && unconfirmed) this.restoreUnconfirmed();
      if (revision === this.revision) {
        this.fail(error, "send");
        // The daemon turned our send down for the other turn (409): that turn is what runs now.
        if (!unconfirmed && this.missingNamedDuringSend()) void this.syncer.recover(revision, false, true);
      }
      return false;
    } finally {
      this.submitting = false;
      this.signal();
    }
  }

  /**
   * The user sends a message that is not confirmed once more, knowing it may then run twice. Its
   * draft is let go as after any send.
   */
  async sendAgain(): Promise<boolean> {
    const sent = this.unconfirmed.of(this.sessionId);
    if (!sent || !this.ready || this.loading || this.submitting || this.busy || this.sync === "offline" || !this.reachable) return false;
    // Another failure showing would make the send refuse at once: the message stays watched
    // rather than being let go unsent.
    if (this.error !== "" && !this.errorUnreachable) return false;
    this.unconfirmed.drop(sent);
    if (this.errorUnreachable) this.error = "";
    if (!(await this.submit(sent.prompt, sent.options))) return false;
    this.delivered = { prompt: sent.prompt, count: (this.delivered?.count ?? 0) + 1, sessionId: this.sessionId ?? "" };
    this.signal();
    return true;
  }

  /** Whether the turn an event named during our send is not among the shown ones; forgets it. */
  private missingNamedDuringSend(): boolean {
    const named = this.namedDuringSend;
    this.namedDuringSend = null;
    return named !== null && !this.tasks.some((t) => t.id === named);
  }

  /**
   * The draft of a ready new chat changed: that is the next try, and the error of the last one (a
   * send that failed) gives way to it. Nothing else would: with no conversation open there is
   * nothing to sync. An open conversation's error stands until it syncs again.
   */
  draftChanged(): void {
    // The words of a message not confirmed stay while Send is held for it.
    if (!this.ready || this.sessionId !== null || this.submitting || this.error === "" || this.unconfirmedHere) return;
    // Words of a computer that still cannot be reached stay: without them Send would be held for
    // no reason shown. Its return takes them back.
    if (this.errorUnreachable && (!this.reachable || this.sync === "offline")) return;
    this.error = "";
    this.signal();
  }

  /**
   * A prompt asked for the new chat from elsewhere (the palette) that it cannot send now: the
   * prompt waits in the composer for the user, and these words say why it was not sent. The words
   * of a message not confirmed yet already stand.
   */
  heldBack(): void {
    if (this.sessionId !== null || this.error !== "" || (this.reachable && this.sync !== "offline")) return;
    this.error = unreachable_text(this.name, "send");
    this.unreachableError = this.error;
    this.log("an asked-for message waits in the composer: the computer is not reachable");
    this.signal();
  }

  async cancel(): Promise<void> {
    const task = this.currentTask;
    if (!task || !this.busy || this.cancelling) return;
    const revision = this.revision;
    this.cancelling = true;
    this.signal();
    try {
      await this.daemon.post(`/tasks/${seg(task.id)}/cancel`);
      this.log(`cancel requested for ${task.id}`);
    } catch (error) {
      if (revision !== this.revision) return;
      this.cancelling = false;
      this.fail(error, "stop");
    }
  }

  async steer(prompt: string): Promise<boolean> {
    const task = this.currentTask;
    if (!task || task.status !== "running" || prompt.trim() === "") return false;
    const binding = this.binding;
    try {
      await this.daemon.post(`/tasks/${seg(task.id)}/steer`, { prompt });
      return binding === this.binding;
    } catch (error) {
      if (binding !== this.binding) return false;
      this.fail(error, "steer");
      // Taken and never answered: the turn read again shows whether the addition arrived.
      if (unreachable(error) && (error as UnreachableError).timedOut) void this.syncer.recover(this.revision, true, true);
      return false;
    }
  }

  async answer(question: Question, body: unknown): Promise<boolean> {
    const taskId = question.taskId ?? "";
    const sessionId = this.sessionId;
    const binding = this.binding;
    try {
      const updated = await this.daemon.post<Question>(`/tasks/${seg(taskId)}/questions/${seg(question.id)}/answer`, body);
      if (binding !== this.binding) return false;
      // An answer that arrives after another conversation was opened belongs to none shown.
      if (updated && typeof updated === "object" && this.sessionId === sessionId) {
        this.upsertQuestion({ ...question, ...updated }, true);
      }
      return true;
    } catch (error) {
      if (binding !== this.binding) return false;
      this.fail(error, "answer");
      // Taken and never answered: the conversation read again shows whether it was.
      if (unreachable(error) && (error as UnreachableError).timedOut && this.sessionId === sessionId) {
        void this.syncer.recover(this.revision, true, true);
      }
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
    if (!this.ready && this.listing === 0) return;
    const { messages: _messages, ...fields } = session;
    const old = this.sessions.find((s) => s.id === session.id);
    this.changes.touch(session.id);
    // The daemon reports an archiving to every listener, and its event can come after the answer
    // to our own PATCH removed the conversation: an archived one is updated, never brought back.
    if (!old && session.archived === true) return;
    this.sessions = [{ ...without_cleared(old), ...fields }, ...this.sessions.filter((s) => s.id !== session.id)];
    if (this.session && session.id === this.sessionId) {
      const open: Session = without_cleared(this.session) as Session;
      for (const key of ["title", "pinned", "archived", "handle", "model", "effort"] as const) {
        if (key in session) (open as Record<string, unknown>)[key] = session[key];
      }
      this.session = open;
    }
    this.signal();
    this.unconfirmed.heard(session.id);
    this.followStartedElsewhere(session);
  }

  /**
   * A turn of the open conversation that another device started reaches this store only as the
   * conversation's new `activeTaskId`: it is fetched and followed as at a turn's end, so that it
   * shows while the window stays in front. During our own send the turn named is only noted: ours
   * adds its turn itself, and the daemon's event for it can arrive before the answer to the POST,
   * which then tells whether the turn named was ours. A recovery of this
   * revision already running may have asked before the turn began, so another follows it. While
   * the opening's own fetch is on its way, the turn is left to it: a recovery beside it would fetch
   * and save the same turns again and follow the turn twice, and whichever answer landed last would
   * take the event cursor back.
   */
  private followStartedElsewhere(session: Session): void {
    const active = session.activeTaskId;
    if (!this.ready || typeof active !== "string" || active === "") return;
    if (session.id !== this.sessionId) return;
    if (this.submitting) {
      this.namedDuringSend = active;
      return;
    }
    if (this.opening?.revision === this.revision) {
      this.opening.started = active;
      return;
    }
    if (!this.snapshot() || this.tasks.some((t) => t.id === active)) return;
    void this.syncer.recover(this.revision, false, true);
  }

  /**
   * The daemon no longer has a conversation (its event, or a 404 while syncing). The open one gives
   * way to a new chat that says why, unless the user is deleting it from here.
   */
  removeSession(id: string): void {
    const open = this.sessionId === id && !this.deleting.has(id);
    const title = (this.session?.id === id ? this.session.title : undefined) ?? this.sessions.find((s) => s.id === id)?.title ?? "";
    this.drop(id);
    if (!open || this.sessionId !== null) return;
    this.gone = title;
    this.signal();
  }

  /** A conversation leaves the list, its copy and the cache; the open one gives way to a new chat. */
  private drop(id: string): void {
    if (this.history) this.copies.remove(this.key, id);
    this.changes.touch(id);
    const listed = this.sessions.some((s) => s.id === id);
    if (listed || this.sessionId === id) {
      this.sessions = this.sessions.filter((s) => s.id !== id);
      if (this.sessionId === id) {
        // A pending save of this conversation would bring back the copy just removed.
        this.copies.drop();
        this.session = null;
        this.newChat();
      } else {
        this.signal();
      }
    }
    this.cache.delete(id);
  }

  async patchSession(id: string, changes: Partial<Pick<Session, "title" | "pinned" | "archived" | "model" | "effort">>): Promise<void> {
    const binding = this.binding;
    try {
      const session = await this.daemon.patch(id, changes);
      if (binding !== this.binding) return;
      if (session?.archived === true) this.drop(session.id ?? id);
      else if (session && typeof session === "object") this.applySession({ ...session, id: session.id ?? id });
    } catch (error) {
      if (binding === this.binding) this.fail(error, "change");
    }
  }

  /** Gives a conversation's agent a handle (an empty one removes it); an error text, else "". */
  async setHandle(id: string, handle: string, take: boolean): Promise<string> {
    const binding = this.binding;
    try {
      const session = await this.daemon.patch(id, take ? { handle, takeHandle: true } : { handle });
      // The handle was given on the computer left meanwhile: nothing shown here changes.
      if (binding !== this.binding) return "";
      if (session && typeof session === "object") this.applySession({ ...session, id: session.id ?? id });
      if (take) {
        this.sessions = this.sessions.map((s) => {
          if (s.id === id || s.handle !== handle) return s;
          this.changes.touch(s.id);
          const { handle: _gone, ...rest } = s;
          return rest as Session;
        });
      }
      this.signal();
      return "";
    } catch (error) {
      return this.failureText(error, "change");
    }
  }

  async deleteSession(id: string): Promise<void> {
    const binding = this.binding;
    const key = this.key;
    const history = this.history;
    // Its "session.deleted" event may come before the DELETE's answer: the user knows where it went.
    this.deleting.add(id);
    try {
      await this.daemon.request(`/sessions/${seg(id)}`, { method: "DELETE" });
      if (binding === this.binding) return this.drop(id);
      // Another computer is bound now: only the deleted conversation's copy, under its own computer, goes.
      if (history) this.copies.remove(key, id);
    } catch (error) {
      if (binding === this.binding) this.fail(error, "change");
    } finally {
      this.deleting.delete(id);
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
      const answer = await this.daemon.request<{ requests?: unknown }>(`/collab?session=${seg(id)}`);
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
    const binding = this.binding;
    try {
      const answer = await this.daemon.post<CollabRequest>(`/collab/requests/${seg(id)}/cancel${stopTurn ? "?stopTurn=true" : ""}`);
      if (binding !== this.binding || !answer || typeof answer !== "object") return "";
      this.applyRequest(answer);
      return typeof answer.turnKept === "string" ? answer.turnKept : "";
    } catch (error) {
      if (binding === this.binding) this.fail(error, "change");
      return "";
    }
  }

  // ---- refreshing

  retry(): void {
    if (this.sessionId !== null && this.loadError !== "" && !this.loading) void this.open(this.sessionId);
  }

  /**
   * The window's focus. It is never dropped: a recovery already running may have asked before
   * the computer went away or before the change the user comes back for, so one more follows it;
   * an opening still fetching is asked again once it has applied its answer.
   */
  resync(): void {
    if (this.loadError !== "") return this.retry();
    if (!this.history || this.sessionId === null) return;
    if (!this.listed) {
      if (this.refreshing === 0) void this.refresh();
      return;
    }
    if (this.opening?.revision === this.revision) {
      this.opening.focused = true;
      return;
    }
    void this.syncer.recover(this.revision, true, true);
  }

  retrySync(): Promise<void> {
    if (this.unconfirmed.any) this.unconfirmed.checkAll();
    // With no conversation open there is nothing to recover: the list tells whether the computer answers.
    if (!this.listed || this.sessionId === null) return this.refresh();
    return this.recover(this.revision, true);
  }

  /**
   * The bound computer's Health failed (false) or answered (true). Its return retries, without a
   * click, what failed only because it could not be reached: the binding, the open conversation's
   * sync, the error of a send (the draft stays), a message whose answer never came. An error with
   * another cause stays.
   */
  setReachable(ok: boolean): void {
    if (this.machineId === "") return;
    if (!ok) {
      if (!this.reachable) return;
      this.reachable = false;
      if (this.history && this.sessionId !== null && this.loadError === "") this.sync = "offline";
      this.signal();
      return;
    }
    const returned = !this.reachable;
    this.reachable = true;
    // Health answering as usual, after a failure it did not see: asked again, but not on every
    // answer, or a request that keeps failing while Health answers would be repeated in a loop
    // (each failure asks Health, whose answer would retry it).
    const pending =
      (this.bindFailed !== null && !this.ready) ||
      this.unconfirmed.any ||
      this.loadError === UNREACHABLE_UNSAVED ||
      this.loadError === UNREACHABLE ||
      this.sync === "offline" ||
      this.errorUnreachable;
    if (!returned && pending) {
      const now = Date.now();
      if (now - this.retriedAt < RETRY_ON_ANSWER_MS) return;
      this.retriedAt = now;
    }
    if (this.bindFailed && !this.ready) {
      if (this.refreshing === 0 && !this.loading) void this.refresh();
      return;
    }
    if (this.unconfirmed.any) this.unconfirmed.checkAll();
    // Bound while it could not be reached, the store guessed the daemon keeps history: its list
    // and features are read first, and the open conversation is opened again with what they say
    // (asked for its history, a daemon without it would seem to have lost the conversation).
    if (this.ready && !this.listed) {
      if (this.refreshing === 0) void this.refresh();
      return;
    }
    if (this.loadError === UNREACHABLE_UNSAVED || this.loadError === UNREACHABLE) return this.retry();
    if (this.sync === "offline" || this.errorUnreachable) {
      void this.retrySync();
      return;
    }
    // Back from offline: what the open conversation did meanwhile is fetched, with copies or without.
    if (returned && this.sessionId !== null && this.snapshot()) void this.syncer.recover(this.revision, false, true);
    if (returned) this.signal();
  }

  /**
   * The selected computer's event stream opened again: the events it missed meanwhile (or all of
   * them, when the daemon restarted and counts from the start again) are in its list.
   */
  async relist(): Promise<void> {
    if (this.machineId !== "") this.unconfirmed.opened();
    if (!this.ready || this.machineId === "") return;
    if (!this.listed) {
      if (this.refreshing === 0) void this.refresh();
      return;
    }
    const binding = this.binding;
    const mark = this.changes.mark();
    try {
      const list = await this.daemon.list();
      if (binding !== this.binding) return;
      this.takeList(list, mark);
      this.signal();
    } catch (error) {
      this.log(`reading the conversation list failed: ${message_of(error)}`);
    }
  }

  /** After a navigation the not-confirmed words come back with the view they belong to. */
  private restoreUnconfirmed(): void {
    if (!this.unconfirmedHere) return;
    this.error = unconfirmed_text(this.name, "send");
    this.unreachableError = this.error;
  }

  /** The bound daemon started again (its event ids went back): a message it had not answered is lost. */
  restarted(): void {
    this.unconfirmed.restarted();
  }

  /** A message sent earlier without an answer turned out to have arrived: its turn shows, its draft goes. */
  private arrived(sent: SentMessage, arrived: string): void {
    if (this.unconfirmedWords(sent)) this.error = "";
    this.delivered = { prompt: sent.prompt, count: (this.delivered?.count ?? 0) + 1, sessionId: arrived };
    if (sent.sessionId === null) {
      if (this.ready && this.sessionId === null) return void this.open(arrived);
    } else if (this.sessionId === sent.sessionId) {
      void this.syncer.recover(this.revision, false, true);
    }
    this.signal();
  }

  /** The daemon proved a message without an answer started nothing: Send is offered again. */
  private lost(sent: SentMessage): void {
    if (this.unconfirmedWords(sent)) this.error = "";
    this.signal();
  }

  /** Whether the words shown are those of that message, in its own view. */
  private unconfirmedWords(sent: SentMessage): boolean {
    return this.ready && sent.sessionId === this.sessionId && this.errorUnreachable;
  }

  async refresh(): Promise<void> {
    const revision = this.revision;
    const binding = this.binding;
    const mark = this.changes.mark();
    // A second try after the binding's list failed: the store is not ready yet, and the events
    // that come meanwhile are kept for this list as they are for the binding's own.
    const holding = !this.ready;
    if (holding) this.listing += 1;
    this.refreshing += 1;
    const [list, probe] = await Promise.allSettled([this.daemon.list(), this.listed ? Promise.resolve(null) : this.daemon.probe()]);
    if (binding === this.binding) this.refreshing -= 1;
    if (holding && binding === this.binding) {
      this.listing -= 1;
      if (list.status === "rejected") this.dropUnlisted();
    }
    if (revision !== this.revision) return;
    if (list.status === "rejected") return this.fail(list.reason);
    const features = probe.status === "fulfilled" ? probe.value : null;
    if (features) {
      this.history = features.history;
      this.collab = features.collab;
    }
    this.takeList(list.value, mark);
    this.listed = true;
    this.prune();
    if (this.sync === "offline") this.sync = "";
    this.ready = true;
    // A conversation asked for while the first list could not be read opens now, as on binding,
    // and so does the one the binding was to open.
    const failed = this.bindFailed;
    this.bindFailed = null;
    if (this.wanted !== undefined || failed) {
      this.error = "";
      this.restoreUnconfirmed();
      return this.select(failed?.remembered);
    }
    if (this.sessionId !== null) {
      void this.open(this.sessionId);
    } else {
      this.error = "";
      this.restoreUnconfirmed();
      this.signal();
    }
  }

  // ---- offline copies

  private save(bundles: Bundle[], replace: boolean): void {
    if (!this.history || this.copyUnread || !this.session || (bundles.length === 0 && !replace)) return;
    this.copies.save(this.key, this.session, this.rev ?? 0, bundles, replace, keep_list(this.session.id, this.sessions));
  }

  private saveCurrentNow(): void {
    this.copies.drop();
    const snap = this.snapshot();
    const task = this.currentTask;
    if (!snap || !task) return;
    this.save(group(snap, new Set([task.id])), false);
  }

  private throttledSave(): void {
    if (!this.history) return;
    const revision = this.revision;
    this.copies.throttle(() => {
      if (revision === this.revision) this.saveCurrentNow();
    });
  }

  /** A pending throttled save is written before the store leaves its computer. */
  private flushPendingSave(): void {
    if (this.copies.pending && this.history) this.saveCurrentNow();
  }

  private prune(): void {
    if (!this.history) return;
    this.copies.prune(this.key, this.sessions.map((s) => s.id));
  }

  // ---- the running turn

  /** Follows the current turn's events, when it has not ended. */
  subscribe(): void {
    this.stream.subscribe();
  }

  /** Fetches the open conversation again after an interruption or the end of a turn. */
  recover(revision: number, indicator: boolean): Promise<void> {
    return this.syncer.recover(revision, indicator);
  }

  loadOlder(): Promise<void> {
    return this.syncer.loadOlder();
  }

  private replaceTask(id: string, change: (task: Task) => Task): void {
    const at = last_index(this.tasks, id);
    if (at < 0) return;
    const tasks = [...this.tasks];
    tasks[at] = change(tasks[at]);
    this.tasks = tasks;
  }

  /**
   * Takes a list of the daemon asked for at `mark` (see `ListChanges`): what events changed since
   * it was asked for stays.
   */
  private takeList(list: Session[], mark: number): void {
    this.sessions = this.changes.merge(this.sessions, list, mark);
    // A list may show what a message without an answer started.
    this.unconfirmed.checkAll();
  }

  private setListedStatus(id: string, change: Partial<Session>): void {
    const at = this.sessions.findIndex((s) => s.id === id);
    if (at < 0) return;
    this.changes.touch(id);
    const sessions = [...this.sessions];
    sessions[at] = { ...sessions[at], ...change };
    this.sessions = sessions;
  }
}
