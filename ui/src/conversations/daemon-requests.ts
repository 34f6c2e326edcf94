import { daemon_fetch } from "../daemon/client";
import { report_unreachable } from "../daemon/reachability";
import { UnauthorizedError, error_from_body } from "../daemon/errors";
import type { ConversationDetail, HistoryResponse, Session, Task } from "./types";

export const UPDATE_QELD = "Update qeld on this computer to support conversations.";
export const INVALID_LIST = "Invalid session list from qeld.";
export const INVALID_HISTORY = "Invalid session history from qeld.";
export const INVALID_TURN = "Invalid turn from qeld: it has no id.";

/** No HTTP answer reached the store: connection, name, TLS, timeout or a refused redirect. */
export class UnreachableError extends Error {
  constructor(
    message: string,
    /** The daemon took the request and did not answer in time: what it did with it is unknown. */
    readonly timedOut = false,
  ) {
    super(message);
    this.name = "UnreachableError";
  }
}

export const unreachable = (error: unknown) => error instanceof UnreachableError;
export const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));
export const seg = encodeURIComponent;

const timed_out = (signal: AbortSignal, error: unknown) => (signal.aborted ? "qeld did not answer in time" : message_of(error));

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

const integer = (value: unknown): number | undefined => (Number.isSafeInteger(value) ? (value as number) : undefined);

const is_record = (value: unknown): boolean => typeof value === "object" && value !== null && !Array.isArray(value);

/**
 * The fields of a detail or history answer that are stored as they stand, read so that a value of
 * the wrong type is absent instead of failing every save of the conversation: turns without a text
 * id are left out, a `seq` or `rev` that is no whole number is absent, a cursor that is a number
 * is taken as its text, and the steps and questions are a list of records or absent (each view
 * reads a record's own fields for itself).
 */
function read_answer(answer: ConversationDetail & HistoryResponse, log: (text: string) => void): void {
  const record = answer as unknown as Record<string, unknown>;
  if (typeof record.before === "number" && Number.isFinite(record.before)) record.before = String(record.before);
  else if (record.before !== undefined && typeof record.before !== "string") delete record.before;
  if (record.rev !== undefined && integer(record.rev) === undefined) delete record.rev;
  for (const field of ["activities", "questions"] as const) {
    const items = record[field];
    if (items === undefined) continue;
    if (!Array.isArray(items)) {
      log(`skipped ${field} that are no list from qeld: ${items === null ? "null" : typeof items}`);
      delete record[field];
    } else if (!items.every(is_record)) {
      log(`skipped ${field} entries that are no records from qeld: ${JSON.stringify(items.find((item) => !is_record(item)))}`);
      record[field] = items.filter(is_record);
    }
  }
  if (!Array.isArray(answer.tasks)) return;
  const tasks: Task[] = [];
  for (const task of answer.tasks as unknown[]) {
    const t = task as Record<string, unknown> | null;
    if (typeof t !== "object" || t === null || typeof t.id !== "string" || t.id === "") {
      log(`skipped a turn without an id from qeld: ${JSON.stringify(task)}`);
      continue;
    }
    const copy = { ...t };
    if (copy.seq !== undefined && integer(copy.seq) === undefined) delete copy.seq;
    if (copy.rev !== undefined && integer(copy.rev) === undefined) delete copy.rev;
    tasks.push(copy as unknown as Task);
  }
  answer.tasks = tasks;
}

/**
 * How long a request may take, its answer included. A daemon that accepts the connection and never
 * answers counts as unreachable after it, so that the store falls back to its saved copies instead
 * of loading for ever.
 */
export const REQUEST_TIMEOUT_MS = 30_000;

/** The store's requests to the bound daemon (everything but the per-turn event streams). */
export class DaemonRequests {
  constructor(
    private readonly baseUrl: () => string,
    private readonly timeoutMs: () => number,
    private readonly log: (text: string) => void = () => {},
  ) {}

  async request<T>(path: string, init: RequestInit = {}, base = this.baseUrl()): Promise<T> {
    const signal = AbortSignal.timeout(this.timeoutMs());
    let response: Response;
    try {
      response = await daemon_fetch(base, base + path, { ...init, signal });
    } catch (error) {
      if (error instanceof UnauthorizedError) throw error;
      throw new UnreachableError(timed_out(signal, error), signal.aborted);
    }
    if (response.status === 404 && path.endsWith("/sessions")) throw new Error(UPDATE_QELD);
    if (response.status === 204) return undefined as T;
    let text: string;
    try {
      text = await response.text();
    } catch (error) {
      // Headers and then silence: as much a computer gone as no answer at all.
      report_unreachable(base);
      throw new UnreachableError(timed_out(signal, error), signal.aborted);
    }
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

  post<T>(path: string, body?: unknown, base?: string): Promise<T> {
    const init: RequestInit =
      body === undefined ? { method: "POST" } : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
    return this.request<T>(path, init, base);
  }

  patch(id: string, changes: Record<string, unknown>): Promise<Session> {
    return this.request<Session>(`/sessions/${seg(id)}`, {
      method: "PATCH",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(changes),
    });
  }

  async list(): Promise<Session[]> {
    const body = await this.request<{ sessions?: unknown }>("/sessions");
    if (!body || !Array.isArray(body.sessions)) throw new Error(INVALID_LIST);
    return (body.sessions as unknown[]).filter((entry): entry is Session => {
      const s = entry as Record<string, unknown> | null;
      if (typeof s === "object" && s !== null && typeof s.id === "string" && s.id !== "") return true;
      this.log(`skipped a conversation without an id in the list from qeld: ${JSON.stringify(entry)}`);
      return false;
    });
  }

  /** The daemon's features; null when Health could not be read. */
  async probe(): Promise<{ history: boolean; collab: boolean } | null> {
    try {
      const health = await this.request<{ features?: unknown }>("/health");
      const features = Array.isArray(health?.features) ? health.features : [];
      return { history: features.includes("sessionHistory"), collab: features.includes("agentCollaboration") };
    } catch {
      return null;
    }
  }

  async detail(id: string, since: number | null): Promise<ConversationDetail> {
    const query = since !== null ? `?since=${seg(String(since))}` : "";
    const answer = await this.request<unknown>(`/sessions/${seg(id)}${query}`);
    valid_answer(answer, id, true);
    read_answer(answer, this.log);
    return answer;
  }

  async page(id: string, query: string): Promise<HistoryResponse> {
    const answer = await this.request<unknown>(`/sessions/${seg(id)}/history?${query}`);
    valid_answer(answer, id, false);
    read_answer(answer, this.log);
    return answer;
  }
}
