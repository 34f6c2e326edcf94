import { stream_options } from "../daemon/client";
import { UnauthorizedError } from "../daemon/errors";
import type { EventStreamOptions, StreamEvent } from "../daemon/event-stream";
import { message_of, seg } from "./daemon-requests";
import { TASK_EVENT_TYPES, is_final, type Activity, type Message, type Question, type Session, type Task, type TaskEvent } from "./types";

export const RUNNER_ERROR = "Runner error";

/** The part of an event stream the store uses (the daemon client's `EventStream` has it). */
export interface TurnStream {
  addEventListener(type: string, listener: (event: StreamEvent) => void): void;
  close(): void;
  onerror: ((error: Error) => void) | null;
}

export type StreamFactory = (url: string, options: EventStreamOptions) => TurnStream;

const is_event_id = (id: unknown): id is number => typeof id === "number" && Number.isSafeInteger(id);

/** The last position of an id: the item a live turn changes is nearly always at the end. */
export function last_index(items: readonly { id: string }[], id: string): number {
  for (let i = items.length - 1; i >= 0; i--) if (items[i].id === id) return i;
  return -1;
}

/** The state the turn stream reads and changes: the store's own public fields. */
export interface TurnState {
  url: string;
  revision: number;
  cursor: number;
  session: Session | null;
  tasks: Task[];
  activities: Activity[];
  sessions: Session[];
  cancelling: boolean;
  error: string;
  /** Whether the computer answers, as its Health last told. */
  readonly reachable: boolean;
  readonly currentTask: Task | null;
}

/** What the turn stream asks of the store around it. */
export interface TurnHost {
  signal(): void;
  fail(error: unknown): void;
  log(text: string): void;
  upsertQuestion(question: Question): void;
  replaceTask(id: string, change: (task: Task) => Task): void;
  setListedStatus(id: string, change: Partial<Session>): void;
  /** The turn has ended: its copy is written at once. */
  saveNow(): void;
  /** An event arrived while the turn runs: its copy is written within the save interval. */
  saveSoon(): void;
  /** `queued`: when a recovery of this revision runs, another runs once it has finished. */
  recover(revision: number, indicator: boolean, queued: boolean): void;
}

/** Follows the current turn's per-turn event stream and applies its events to the store. */
export class TurnFollower {
  private source: TurnStream | null = null;

  constructor(
    private readonly state: TurnState,
    private readonly host: TurnHost,
    private readonly openStream: StreamFactory,
  ) {}

  get open(): boolean {
    return this.source !== null;
  }

  close(): void {
    this.source?.close();
    this.source = null;
  }

  /** Follows the current turn's events, when it has not ended. */
  subscribe(): void {
    const state = this.state;
    const task = state.currentTask;
    if (!task || is_final(task.status)) return;
    this.close();
    const revision = state.revision;
    const base = state.url;
    const url = `${base}/tasks/${seg(task.id)}/events?after=${state.cursor}`;
    let source: TurnStream | null = null;
    const current = () => source !== null && this.source === source && state.revision === revision;
    const credentials = stream_options(base);
    source = this.openStream(url, {
      headers: credentials.headers,
      resumeParam: "after",
      onDropped: credentials.onDropped,
      onAlive: credentials.onAlive,
      idleMs: credentials.idleMs,
      followReturn: credentials.followReturn,
      onUnauthorized: () => {
        credentials.onUnauthorized();
        if (!current()) return;
        this.close();
        this.host.fail(new UnauthorizedError());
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
      // Against a computer known to be away, a recovery could only fail (and say "Syncing…" while
      // it tries, at every attempt of the stream); the computer's return recovers instead.
      if (!state.reachable) return;
      this.host.log("SSE interrupted; reconnecting and restoring history");
      this.host.recover(revision, true, false);
    };
  }

  private onTaskEvent(type: string, data: string, taskId: string): void {
    const state = this.state;
    const host = this.host;
    let event: TaskEvent;
    try {
      event = JSON.parse(data) as TaskEvent;
    } catch (error) {
      host.log(`event decode failed: ${message_of(error)}`);
      return;
    }
    if (typeof event !== "object" || event === null) return;
    if (!is_event_id(event.id) || event.id <= state.cursor) return;
    if (state.currentTask?.id !== taskId) return;
    const id = event.id;
    state.cursor = id;
    host.replaceTask(taskId, (t) => ({ ...t, eventId: id }));
    const text = typeof event.message === "string" ? event.message : event.status ?? event.activity?.title ?? "";
    host.log(`${type}: ${text}`);

    if (type === "activity" && event.activity) {
      const activity = event.activity;
      const at = state.activities.findIndex((a) => a.id === activity.id);
      state.activities = at >= 0 ? state.activities.map((a, i) => (i === at ? activity : a)) : [...state.activities, activity];
    } else if (type === "question" && event.question) {
      host.upsertQuestion(event.question);
    } else if (type === "usage" && event.usage) {
      const usage = event.usage;
      host.replaceTask(taskId, (t) => ({ ...t, usage }));
    } else if (type === "message" && typeof event.messageId === "string" && typeof event.message === "string" && state.session) {
      this.applyMessage(taskId, event);
    }

    let ended = false;
    if (typeof event.status === "string" && state.session) {
      const status = event.status;
      ended = is_final(status);
      host.replaceTask(taskId, (t) => {
        const next: Task = { ...t, status, error: status === "failed" ? event.message : undefined };
        if (status === "running") {
          next.startedAt = t.startedAt ?? event.timestamp;
          next.queuePosition = undefined;
          next.queueReason = undefined;
        }
        if (ended) next.finishedAt = t.finishedAt ?? event.timestamp;
        return next;
      });
      state.session = { ...state.session, status };
      host.setListedStatus(state.session.id, { status });
      if (ended) {
        state.session = { ...state.session, activeTaskId: undefined };
        host.setListedStatus(state.session.id, { activeTaskId: undefined });
        state.cancelling = false;
        host.saveNow();
        this.close();
        host.recover(state.revision, false, true);
      }
    } else if (type === "error") {
      state.error = typeof event.message === "string" && event.message !== "" ? event.message : RUNNER_ERROR;
      host.log(state.error);
    }
    if (!ended && !is_final(state.currentTask?.status)) host.saveSoon();
    host.signal();
  }

  private applyMessage(taskId: string, event: TaskEvent): void {
    const session = this.state.session as Session;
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
    this.state.session = { ...session, messages: next };
  }
}
