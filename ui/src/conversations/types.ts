// Records of the daemon's conversations as the front end reads them. JSON keys are kept as they
// travel; every field may be absent unless the type says otherwise. Times are ISO 8601 texts.

export type TaskStatus = "queued" | "running" | "succeeded" | "failed" | "cancelled";

export const FINAL_STATUSES: readonly string[] = ["succeeded", "failed", "cancelled"];

/** A status from which a turn does not move any more. */
export const is_final = (status: string | undefined): boolean => status !== undefined && FINAL_STATUSES.includes(status);

export interface Message {
  id: string;
  taskId?: string;
  role?: "user" | "assistant" | string;
  content?: string;
  createdAt?: string;
}

/** One conversation. `messages` only travels in a detail or history answer. */
export interface Session {
  id: string;
  title?: string;
  pinned?: boolean;
  archived?: boolean;
  model?: string;
  effort?: string;
  handle?: string;
  status?: TaskStatus | string;
  activeTaskId?: string;
  updatedAt?: string;
  runner?: string;
  waiting?: boolean;
  messages?: Message[];
  [key: string]: unknown;
}

export interface Usage {
  inputTokens?: number;
  outputTokens?: number;
  costUsd?: number;
}

export interface CollabDelivery {
  requestId: string;
  kind: "request" | "clarification" | "answer" | "result" | "notice" | string;
  text?: string;
}

/** Where a turn came from when another agent's request started it. */
export interface TaskOrigin {
  kind?: "collab" | string;
  deliveries?: CollabDelivery[];
}

/** One turn of a conversation. */
export interface Task {
  id: string;
  sessionId?: string;
  status?: TaskStatus | string;
  /** Id of the last per-turn event already emitted. */
  eventId?: number;
  /** Position of the turn in its conversation; the first turn is 1. */
  seq?: number;
  rev?: number;
  createdAt?: string;
  startedAt?: string;
  finishedAt?: string;
  queuePosition?: number;
  queueReason?: string;
  usage?: Usage;
  error?: string;
  runner?: string;
  model?: string;
  effort?: string;
  prompt?: string;
  /** Upload ids. */
  attachments?: string[];
  origin?: TaskOrigin;
  /** A question of this turn is pending; kept by the store. */
  waiting?: boolean;
  [key: string]: unknown;
}

export interface PlanItem {
  text: string;
  completed?: boolean;
}

export interface FileChange {
  kind?: string;
  path: string;
}

/** A step of the agent. */
export interface Activity {
  id: string;
  taskId?: string;
  kind?: "tool" | "command" | "reasoning" | "plan" | "file_change" | "web_search" | "notice" | string;
  tool?: string;
  server?: string;
  title?: string;
  status?: "running" | "completed" | "failed" | string;
  startedAt?: string;
  updatedAt?: string;
  arguments?: Record<string, unknown>;
  command?: string;
  exitCode?: number;
  text?: string;
  truncated?: boolean;
  images?: string[];
  items?: PlanItem[];
  changes?: FileChange[];
  error?: string;
  [key: string]: unknown;
}

export type QuestionStatus = "pending" | "answered" | "expired" | "cancelled";

/** A question or, with `kind` "approval", an approval request. */
export interface Question {
  id: string;
  taskId?: string;
  kind?: "approval" | string;
  text?: string;
  details?: string;
  options?: string[];
  allowText?: boolean;
  status?: QuestionStatus | string;
  approved?: boolean;
  answer?: string;
  createdAt?: string;
  [key: string]: unknown;
}

export type CollabStatus =
  | "open"
  | "in_progress"
  | "needs_clarification"
  | "answered"
  | "failed"
  | "cancelled"
  | "expired"
  | "interrupted"
  | "over_budget";

/** A request between the agents of two conversations. */
export interface CollabRequest {
  id: string;
  from?: string;
  to?: string;
  fromName?: string;
  toName?: string;
  status?: CollabStatus | string;
  text?: string;
  thread?: { kind: "clarification" | "answer" | string; text?: string }[];
  result?: string;
  /** Only in the answer of a cancel. */
  turnKept?: string;
  [key: string]: unknown;
}

/** Answer of GET /sessions/{id}. */
export interface ConversationDetail {
  session: Session;
  tasks: Task[];
  activities?: Activity[];
  questions?: Question[];
  rev?: number;
  /** False when only what changed since the given `since` is held. */
  full?: boolean;
}

/** Answer of GET /sessions/{id}/history. */
export interface HistoryResponse {
  session: Session;
  tasks?: Task[];
  activities?: Activity[];
  questions?: Question[];
  rev?: number;
  /** Cursor of the next older page; absent when there is none. */
  before?: string;
  /** The daemon could not answer a `since` request incrementally. */
  reset?: boolean;
}

export type TaskEventType = "status" | "message" | "resume" | "activity" | "question" | "usage" | "log" | "progress" | "error";

export const TASK_EVENT_TYPES: readonly TaskEventType[] = [
  "status",
  "message",
  "resume",
  "activity",
  "question",
  "usage",
  "log",
  "progress",
  "error",
];

/** Data of one per-turn event. */
export interface TaskEvent {
  id: number;
  status?: TaskStatus | string;
  /** For a message event, the whole text of the message so far. */
  message?: string;
  messageId?: string;
  role?: "user" | "assistant" | string;
  timestamp?: string;
  activity?: Activity;
  question?: Question;
  usage?: Usage;
}

/** The global "queue" record. */
export interface QueueRecord {
  running?: unknown;
  queued?: { id: string; queuePosition?: number; queueReason?: string }[];
}

/** What `submit` sends beside the prompt. */
export interface SubmitOptions {
  runner?: string;
  model?: string;
  effort?: string;
  attachments?: string[];
  mentions?: string[];
}

/** The open conversation as one value; exists only while the open session is loaded. */
export interface Snapshot {
  session: Session;
  tasks: Task[];
  activities: Activity[];
  questions: Question[];
  rev: number | null;
}

/** A conversation grouped by turn: one turn's task with its items, and the page cursor if any. */
export interface Bundle {
  task: Task;
  messages: Message[];
  activities: Activity[];
  questions: Question[];
  cursor?: string | null;
}

export type SyncState = "" | "syncing" | "failed" | "offline";
