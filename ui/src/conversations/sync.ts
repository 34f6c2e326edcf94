import { ApiError, UnauthorizedError } from "../daemon/errors";
import type { HistoryBridge } from "../history/bridge";
import { DaemonRequests, message_of, seg, unreachable } from "./daemon-requests";
import { assemble, group, oldest_seq, page_merge, partial_merge, state_of, type ConversationState } from "./merge";
import { is_final, type Bundle, type Session, type Snapshot, type SyncState, type Task } from "./types";

export const OLDER_OFFLINE = "Older messages aren't available offline";
export const OLDER_FAILED = "Couldn't load older messages";
export const UNREACHABLE_UNSAVED = "The computer is unreachable, and this conversation isn't saved on this device.";
export const UNREACHABLE = "The computer is unreachable.";
export const NO_CURSOR = "qeld gave no cursor for older messages.";

/** Pages of older turns, from the daemon or the offline copy. */
export const PAGE_TURNS = 20;
/** The most changed turns one incremental history request asks for. */
export const CHANGED_TURNS = 50;

/** What a history fetch gives: the state to show, the turns to store, and the stored range. */
export interface Synced {
  detail: ConversationState;
  save: Bundle[];
  replace: boolean;
  storedFrom: number | null;
  before: string | null;
}

/** What sync and recovery ask of the store around them. */
export interface SyncHost {
  signal(): void;
  fail(error: unknown): void;
  log(text: string): void;
  apply(state: ConversationState): void;
  save(bundles: Bundle[], replace: boolean): void;
  subscribe(): void;
  closeStream(): void;
  readonly streamOpen: boolean;
  /** The point at which a list is asked for; its answer goes to `takeList` with it. */
  listMark(): number;
  /** Takes a list asked for at `mark`, keeping what events changed since. */
  takeList(list: Session[], mark: number): void;
  removeSession(id: string): void;
  /** A sync had its answer: the error it can clear goes (the words of a send not yet confirmed stay). */
  clearError(): void;
  /** The chain of offline-copy writes asked for so far. */
  readonly writes: Promise<void>;
}

/** The conversation store's state that syncing reads and moves forward. */
export interface SyncedState {
  readonly key: string;
  readonly sessionId: string | null;
  readonly session: Session | null;
  readonly tasks: Task[];
  readonly busy: boolean;
  readonly currentTask: Task | null;
  readonly cursor: number;
  readonly hasOlder: boolean;
  readonly revision: number;
  error: string;
  loadError: string;
  history: boolean;
  olderError: string;
  olderLoading: boolean;
  recovering: number | null;
  rev: number | null;
  storedFrom: number | null;
  before: string | null;
  sync: SyncState;
  snapshot(): Snapshot | null;
}

/**
 * Brings the open conversation in step with the daemon: history fetches (incremental or the
 * newest page), recoveries after an interrupted stream or an ended turn, older pages, and the
 * classification of what failed.
 */
export class ConversationSync {
  /** A recovery asked for while one of the same revision ran, to run once that one has finished. */
  private again: { revision: number; indicator: boolean } | null = null;
  /** The revision in which older turns reloaded the newest page for want of a cursor. */
  private newestReloaded: number | null = null;

  constructor(
    private readonly state: SyncedState,
    private readonly host: SyncHost,
    private readonly requests: DaemonRequests,
    private readonly bridge: HistoryBridge,
  ) {}

  async fetchHistory(): Promise<Synced> {
    const state = this.state;
    const id = state.sessionId as string;
    if (state.rev !== null && state.tasks.length > 0 && this.holdsCursor()) {
      const answer = await this.requests.page(id, `since=${seg(String(state.rev))}&limit=${CHANGED_TURNS}`);
      if (!answer.reset) {
        const threshold = typeof state.tasks[0]?.seq === "number" ? state.tasks[0].seq : 0;
        const page = state_of(answer);
        const detail = page_merge(state.snapshot(), page, threshold);
        detail.rev = page.rev;
        const lower = state.storedFrom ?? threshold;
        const save = group(page).filter((b) => (typeof b.task.seq === "number" ? b.task.seq : lower) >= lower);
        return { detail, save, replace: false, storedFrom: lower, before: state.before };
      }
      this.host.log("history reset by qeld; loading the newest page");
    }
    return this.fetchNewest(id);
  }

  /**
   * Whether the stored copy can be synced onto with `since`: its lowest stored turn is the
   * conversation's first, or the daemon's cursor below that turn is known. A copy that holds
   * neither (as a save of the current turn makes after the copies were cleared) leads nowhere
   * below and is replaced by the newest page. Shown turns with a gap between them prove a gap in
   * the copy, whatever its lowest turn: synced onto, it would hide the missing turns for good.
   */
  private holdsCursor(): boolean {
    const state = this.state;
    const seqs = state.tasks.map((t) => t.seq).filter((s): s is number => typeof s === "number");
    if (!seqs.every((s, i) => i === 0 || s === seqs[i - 1] + 1)) return false;
    if (state.before !== null) return true;
    return (state.storedFrom ?? seqs[0] ?? 0) <= 1;
  }

  /** The newest page, to be stored in place of every stored turn. */
  private async fetchNewest(id: string): Promise<Synced> {
    const answer = await this.requests.page(id, `limit=${PAGE_TURNS}`);
    const detail = state_of(answer);
    const save = group(detail);
    if (save.length > 0 && answer.before) save[0] = { ...save[0], cursor: answer.before };
    return { detail, save, replace: true, storedFrom: oldest_seq(detail), before: answer.before ?? null };
  }

  applySynced(synced: Synced): void {
    this.host.apply(synced.detail);
    this.state.storedFrom = synced.storedFrom;
    this.state.before = synced.before;
    this.state.sync = "";
    this.host.save(synced.save, synced.replace);
  }

  async loadOlder(): Promise<void> {
    const state = this.state;
    const host = this.host;
    const first = state.tasks[0];
    if (!state.hasOlder || state.olderLoading || !state.session || typeof first?.seq !== "number") return;
    const s0 = first.seq;
    const id = state.session.id;
    const revision = state.revision;
    // The shown range this page is fetched for. A sync that moves it meanwhile (the newest page in
    // place of what was shown, after a reset) leaves the page nothing to join: it is dropped as if
    // another conversation had been opened, and the next scroll-up asks below the new range.
    let from = state.storedFrom;
    let below = state.before;
    const moved = () =>
      revision !== state.revision || state.tasks[0]?.seq !== s0 || state.storedFrom !== from || state.before !== below;
    state.olderLoading = true;
    state.olderError = "";
    host.signal();
    try {
      let page: ConversationState | null = null;
      if (state.storedFrom !== null && state.storedFrom < s0) {
        let copy = null;
        try {
          copy = await this.bridge.load(state.key, id, s0, PAGE_TURNS);
        } catch (error) {
          // The turns may well still be there: this scroll-up fails, the next one reads again.
          host.log(`reading the local copy failed: ${message_of(error)}`);
          throw error;
        }
        if (moved()) return;
        if (copy && copy.turns.length > 0 && state.session) {
          page = assemble(state.session, copy.turns, state.rev);
        } else {
          // The copy promised turns below the first shown one and holds none now (it was cleared
          // or trimmed): its cursor belongs below turns that are not shown, and paging from it
          // would leave a gap. Start again from the newest page.
          state.storedFrom = from = null;
          state.before = below = null;
        }
      }
      if (!page && state.before === null) {
        // Nothing leads below the first shown turn: start again from the newest page, once; a
        // daemon that gives no cursor then either would have it asked for ever. A reload that
        // failed is not that once: the next scroll-up tries it again.
        if (this.newestReloaded === revision) throw new Error(NO_CURSOR);
        const newest = await this.fetchNewest(id);
        if (moved()) return;
        this.newestReloaded = revision;
        const merged = page_merge(state.snapshot(), newest.detail, oldest_seq(newest.detail) ?? s0);
        merged.rev = state.rev;
        host.apply(merged);
        state.storedFrom = newest.storedFrom;
        state.before = newest.before;
        host.save(newest.save, newest.replace);
        return;
      }
      let joined = true;
      if (!page) {
        const lowest = state.storedFrom;
        const answer = await this.requests.page(id, `before=${seg(state.before as string)}&limit=${PAGE_TURNS}`);
        if (moved()) return;
        joined = await this.copyBeginsAt(id, lowest, s0);
        if (moved()) return;
        const fetched = state_of(answer);
        const bundles = group(fetched);
        if (answer.before && bundles.length > 0) bundles[0] = { ...bundles[0], cursor: answer.before };
        state.storedFrom = oldest_seq(fetched);
        state.before = answer.before ?? null;
        page = { ...fetched, session: { ...(state.session as Session), messages: fetched.session.messages } };
        if (joined) host.save(bundles, false);
      }
      if (revision !== state.revision) return;
      const merged = page_merge(state.snapshot(), page, oldest_seq(page) ?? s0);
      merged.rev = state.rev;
      host.apply(merged);
      if (!joined) {
        // The copy lost the turns this page joins (the copies were cleared meanwhile), or could
        // not be read to tell: stored alone, the page could sit below a gap, and reached from the
        // first turn, the copy would open on it as if the conversation ended there. Everything
        // shown is stored instead.
        const bundles = group(merged);
        if (state.before !== null && bundles.length > 0) bundles[0] = { ...bundles[0], cursor: state.before };
        host.save(bundles, true);
      }
    } catch (error) {
      if (revision !== state.revision) return;
      host.log(`loading older turns failed: ${message_of(error)}`);
      state.olderError = unreachable(error) ? OLDER_OFFLINE : OLDER_FAILED;
    } finally {
      if (revision === state.revision) {
        state.olderLoading = false;
        host.signal();
      }
    }
  }

  /**
   * Whether the saved copy still begins at `lowest`, where the store last knew it to, so that a
   * page fetched below the first shown turn joins what is stored. The writes asked for so far land
   * first. A copy that cannot be read proves nothing: it is taken not to join, so that the page is
   * not stored alone below what may be a gap.
   */
  private async copyBeginsAt(id: string, lowest: number | null, s0: number): Promise<boolean> {
    await this.host.writes;
    try {
      const copy = await this.bridge.load(this.state.key, id, s0, 0);
      return copy !== null && copy.oldest !== null && copy.oldest === lowest;
    } catch (error) {
      this.host.log(`reading the local copy failed: ${message_of(error)}`);
      return false;
    }
  }

  /** Fetches the open conversation again after an interruption or the end of a turn. */
  async recover(revision: number, indicator: boolean, queued = false): Promise<void> {
    const state = this.state;
    const host = this.host;
    if (state.sessionId === null) return;
    if (state.recovering === revision) {
      // The end of a turn must be fetched even when the recovery begun with the turn still runs:
      // that one may have asked before the turn ended.
      if (queued) this.again = { revision, indicator: indicator || this.again?.indicator === true };
      return;
    }
    state.recovering = revision;
    const id = state.sessionId;
    try {
      if (state.history && indicator) {
        state.sync = "syncing";
        host.signal();
      }
      let synced: Synced | null = null;
      let fetched: ConversationState;
      if (state.history) {
        synced = await this.fetchHistory();
        fetched = synced.detail;
      } else {
        const detail = await this.requests.detail(id, state.rev);
        if (revision !== state.revision) return;
        fetched = partial_merge(state.snapshot(), detail);
      }
      if (revision !== state.revision) return;
      const last = fetched.tasks.at(-1);
      const current = state.currentTask;
      if (!last || last.id !== current?.id || (last.eventId ?? 0) >= state.cursor || is_final(last.status)) {
        if (synced) this.applySynced(synced);
        else host.apply(fetched);
        host.clearError();
        if (state.busy) {
          if (last?.id !== current?.id || !host.streamOpen) host.subscribe();
        } else {
          host.closeStream();
        }
        host.signal();
      } else {
        // The stream has already delivered more than this answer holds: what is shown is in step
        // all the same, so the error goes as above (a failed steer's, while the turn runs).
        host.clearError();
        if (state.sync === "syncing") state.sync = "";
        host.signal();
      }
      const mark = host.listMark();
      const list = await this.requests.list();
      if (revision !== state.revision) return;
      host.takeList(list, mark);
      host.signal();
    } catch (error) {
      host.log(`history recovery failed: ${message_of(error)}`);
      if (revision !== state.revision) return;
      if (error instanceof UnauthorizedError) {
        host.closeStream();
        host.fail(error);
      } else if (state.history) {
        this.failed(error);
      }
    } finally {
      if (state.recovering === revision) state.recovering = null;
      // Only this revision's own request: another revision's waits for that recovery's end.
      const again = this.again?.revision === revision ? this.again : null;
      if (again) this.again = null;
      if (again && state.revision === revision) void this.recover(revision, again.indicator);
    }
  }

  /** Classifies a failure to load or sync the open conversation. */
  failed(error: unknown): void {
    const state = this.state;
    const host = this.host;
    const authorization = error instanceof UnauthorizedError;
    const offline = unreachable(error);
    if (state.history && state.sessionId !== null && error instanceof ApiError && error.status === 404) {
      host.log(`conversation ${state.sessionId} is gone from qeld`);
      host.removeSession(state.sessionId);
      return;
    }
    if (state.tasks.length === 0 && !authorization) {
      host.log(`loading the conversation failed: ${message_of(error)}`);
      state.loadError = offline ? (state.history ? UNREACHABLE_UNSAVED : UNREACHABLE) : message_of(error);
      state.sync = state.history && offline ? "offline" : "";
      host.signal();
      return;
    }
    if (state.history && !authorization) {
      host.log(`sync failed: ${message_of(error)}`);
      state.sync = offline ? "offline" : "failed";
      host.signal();
      return;
    }
    host.fail(error);
  }
}
