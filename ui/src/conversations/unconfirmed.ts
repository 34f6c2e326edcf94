import { ApiError } from "../daemon/errors";
import { message_of, unreachable, type DaemonRequests } from "./daemon-requests";
import type { ConversationDetail, HistoryResponse, Message, SubmitOptions, Task } from "./types";

/** The most new conversations read to find the one a message without an answer started. */
const UNCONFIRMED_CANDIDATES = 5;

/**
 * The newest turns a check reads of the conversation the message was sent to: a turn queued there
 * after the message's own (another device's, say) must not hide it.
 */
export const CHECK_TURNS = 10;

/** How long to wait before each further check while nothing tells: 1, 2, 4, 8, 15, then every 30 s. */
export const CHECK_BACKOFF_MS = [1000, 2000, 4000, 8000, 15_000, 30_000];

/** What a send knew before its POST left: the check of a message without an answer skips it. */
export interface BeforeSend {
  /** The turns of the conversation sent to (or, for a new chat, the conversations). */
  known: Set<string>;
  /** How many times the computer's event stream had opened. */
  openings: number;
}

/**
 * A message whose POST got no answer: the daemon may have started its turn, or may still start it.
 * It stays not confirmed until a read of the daemon tells: its turn shows (arrived), or the
 * conversation is gone or the daemon restarted since (did not arrive).
 */
export interface SentMessage extends BeforeSend {
  /** The computer it was sent to (the store's machine key). */
  computer: string;
  prompt: string;
  options: SubmitOptions;
  /** The conversation it was sent to; null for a new chat. */
  sessionId: string | null;
}

interface Record extends SentMessage {
  checking: boolean;
  again: boolean;
  tries: number;
  timer: ReturnType<typeof setTimeout> | null;
}

/** What the check reads of the store that composes it. */
export interface UnconfirmedHost {
  /** The bound computer's machine key: only its messages can be read. */
  readonly key: string;
  /** Moves at every binding: an answer belongs to the binding it was asked in. */
  readonly binding: number;
  /** Whether the bound daemon pages its history. */
  readonly history: boolean;
  log(text: string): void;
  /** The message's turn was found in `sessionId`. */
  arrived(sent: SentMessage, sessionId: string): void;
  /** The daemon proved the message started nothing: it can be sent again. */
  lost(sent: SentMessage): void;
}

/**
 * Whether a conversation read again holds a turn begun after the send that carries its prompt: as
 * the turn's own prompt, else as its user message. In the conversation it was sent to, a new turn
 * that says neither is taken as the message's own (nothing else could have started there while
 * it ran); in a conversation that is new here it proves nothing, as another device may have begun it.
 */
export function carries_prompt(answer: { tasks?: Task[]; session?: { messages?: unknown } }, sent: SentMessage, strict: boolean): boolean {
  // What the daemon sends is read as it comes: messages that are no list, or no records, say nothing.
  const listed = answer.session?.messages;
  const messages = (Array.isArray(listed) ? listed : []).filter((m): m is Message => typeof m === "object" && m !== null);
  const tasks = Array.isArray(answer.tasks) ? answer.tasks : [];
  return tasks.some((task) => {
    if (sent.sessionId !== null && sent.known.has(task.id)) return false;
    if (typeof task.prompt === "string") return task.prompt.trim() === sent.prompt.trim();
    const said = messages.filter((m) => m.taskId === task.id && m.role === "user");
    return (said.length === 0 && !strict) || said.some((m) => typeof m.content === "string" && m.content.trim() === sent.prompt.trim());
  });
}

/**
 * The messages sent without an answer, per computer and per view (a conversation, or the new
 * chat): each keeps what was sent and what was known before it, and is checked until the daemon
 * tells. A message is never sent again on the user's behalf; nothing short of proof lets it go.
 */
export class UnconfirmedSends {
  private readonly sent = new Map<string, Map<string | null, Record>>();
  /** Per computer: how many times its event stream has opened. */
  private readonly openings = new Map<string, number>();
  /**
   * Per computer: the opening of its event stream on which its daemon was last seen started again.
   * A restart cuts the stream, so it happened before that opening; it proves a message lost only
   * when that opening came after the message left.
   */
  private readonly restartSeen = new Map<string, number>();
  /** Waits between checks that found nothing; settable for tests. */
  backoff: readonly number[] = CHECK_BACKOFF_MS;

  constructor(
    private readonly host: UnconfirmedHost,
    private readonly daemon: DaemonRequests,
  ) {}

  /** What a send to `sessionId` of the bound computer knows before its POST leaves. */
  before(known: Iterable<string>): BeforeSend {
    return { known: new Set(known), openings: this.openings.get(this.host.key) ?? 0 };
  }

  /** The not-confirmed message of a view of the bound computer. */
  of(sessionId: string | null): SentMessage | null {
    return this.sent.get(this.host.key)?.get(sessionId) ?? null;
  }

  /** Whether any message of the bound computer is not confirmed. */
  get any(): boolean {
    return (this.sent.get(this.host.key)?.size ?? 0) > 0;
  }

  /** A POST got no answer: its message waits for proof, and is checked at once. */
  add(message: SentMessage): void {
    let views = this.sent.get(message.computer);
    if (!views) this.sent.set(message.computer, (views = new Map()));
    const old = views.get(message.sessionId);
    if (old) this.stop(old);
    const record: Record = { ...message, checking: false, again: false, tries: 0, timer: null };
    views.set(message.sessionId, record);
    void this.check(record);
  }

  /** The user sends anyway, or the computer was removed: the message is no longer watched. */
  drop(message: SentMessage): void {
    const views = this.sent.get(message.computer);
    const record = views?.get(message.sessionId);
    if (!views || record !== message) return;
    this.stop(record);
    views.delete(message.sessionId);
    if (views.size === 0) this.sent.delete(message.computer);
  }

  forget(computer: string): void {
    for (const record of this.sent.get(computer)?.values() ?? []) this.stop(record);
    this.sent.delete(computer);
    this.openings.delete(computer);
    this.restartSeen.delete(computer);
  }

  /**
   * Only the computers with these keys are still paired: what is kept for any other goes, so that
   * a removed computer paired again does not bring back a message sent before its removal.
   */
  keepOnly(computers: ReadonlySet<string>): void {
    for (const computer of new Set([...this.sent.keys(), ...this.openings.keys(), ...this.restartSeen.keys()])) {
      if (!computers.has(computer)) this.forget(computer);
    }
  }

  /** Checks every message of the bound computer (it answered again, was bound again, listed). */
  checkAll(): void {
    for (const record of this.sent.get(this.host.key)?.values() ?? []) void this.check(record);
  }

  /**
   * An event or a read told of conversation `id`: its own message, and a new chat's message when
   * the conversation is new, may now show.
   */
  heard(id: string): void {
    for (const record of this.sent.get(this.host.key)?.values() ?? []) {
      if (record.sessionId === id || (record.sessionId === null && !record.known.has(id))) void this.check(record);
    }
  }

  /** The bound computer's event stream opened (again). */
  opened(): void {
    const key = this.host.key;
    this.openings.set(key, (this.openings.get(key) ?? 0) + 1);
  }

  /**
   * The bound daemon started again (seen on the stream's latest opening): what it was reading when
   * it stopped is gone with it. A restart seen only now may be older than a message sent since the
   * stream opened, which the new process may still be carrying out: that one is no proof for it.
   */
  restarted(): void {
    const key = this.host.key;
    this.restartSeen.set(key, this.openings.get(key) ?? 0);
    this.checkAll();
  }

  private stop(record: Record): void {
    if (record.timer !== null) clearTimeout(record.timer);
    record.timer = null;
  }

  private live(record: Record, binding: number): boolean {
    return binding === this.host.binding && this.sent.get(record.computer)?.get(record.sessionId) === record;
  }

  /** Nothing told yet: asked again after a wait that grows with each try. */
  private later(record: Record): void {
    this.stop(record);
    const wait = this.backoff[Math.min(record.tries, this.backoff.length - 1)];
    record.tries += 1;
    const binding = this.host.binding;
    record.timer = setTimeout(() => {
      record.timer = null;
      if (this.live(record, binding)) void this.check(record);
    }, wait);
  }

  private settle(record: Record, arrived: string | null): void {
    this.drop(record);
    if (arrived === null) {
      this.host.log("the message that got no answer did not arrive; it can be sent again");
      return this.host.lost(record);
    }
    this.host.log(`the message that got no answer arrived in session ${arrived}`);
    this.host.arrived(record, arrived);
  }

  /**
   * Reads the conversation the message was sent to (from a new chat, the conversations new since):
   * its turn shows, or the daemon proves it started none, or it is asked again later. A check asked
   * for while one is on its way runs again after it, so a return during a silent check is not lost.
   */
  private async check(record: Record): Promise<void> {
    if (record.computer !== this.host.key) return;
    if (record.checking) {
      record.again = true;
      return;
    }
    record.checking = true;
    record.again = false;
    this.stop(record);
    const binding = this.host.binding;
    const restartSeen = this.restartSeen.get(record.computer) ?? -1;
    try {
      const arrived = await this.find(record, binding);
      if (!this.live(record, binding)) return;
      if (arrived !== null) return this.settle(record, arrived);
      // Only a daemon started again since the send proves the message is lost: the process that
      // read it is gone. A daemon that answers but shows no turn yet may still be starting it.
      if (restartSeen > record.openings) return this.settle(record, null);
      this.later(record);
    } catch (error) {
      if (!this.live(record, binding)) return;
      this.host.log(`checking the message that got no answer failed: ${message_of(error)}`);
      // The conversation being gone tells the message started no turn there; any other failure (a
      // daemon still starting, an answer it could not give) leaves it not confirmed.
      if (record.sessionId !== null && error instanceof ApiError && error.status === 404) return this.settle(record, null);
      this.later(record);
    } finally {
      record.checking = false;
      // Asked again meanwhile, or its computer bound again while this answer was on its way (an
      // answer of the earlier binding is not taken): it is read once more.
      const kept = this.sent.get(record.computer)?.get(record.sessionId) === record;
      if (kept && record.computer === this.host.key && (record.again || binding !== this.host.binding)) void this.check(record);
    }
  }

  /** The conversation holding the message's turn, or null while none shows. */
  private async find(record: Record, binding: number): Promise<string | null> {
    const read = (id: string): Promise<ConversationDetail | HistoryResponse> =>
      this.host.history ? this.daemon.page(id, `limit=${CHECK_TURNS}`) : this.daemon.detail(id, null);
    if (record.sessionId !== null) {
      const id = record.sessionId;
      return carries_prompt(await read(id), record, false) ? id : null;
    }
    const list = await this.daemon.list();
    if (!this.live(record, binding)) return null;
    // A conversation another device started meanwhile is new here too: only one whose turn
    // carries this prompt is the one the message started.
    for (const candidate of list.filter((s) => !record.known.has(s.id)).slice(0, UNCONFIRMED_CANDIDATES)) {
      let detail: ConversationDetail | HistoryResponse;
      try {
        detail = await read(candidate.id);
      } catch (error) {
        // One conversation that cannot be read (deleted meanwhile, say) tells nothing of the others.
        if (unreachable(error)) throw error;
        this.host.log(`reading conversation ${candidate.id} while checking failed: ${message_of(error)}`);
        continue;
      }
      if (!this.live(record, binding)) return null;
      if (carries_prompt(detail, record, true)) return candidate.id;
    }
    return null;
  }
}
