import { daemon_json, json_body } from "./client";
import { timeout_reason } from "./reachability";
import type { Session } from "../conversations/types";
import { read_sessions } from "./session-record";
import { objects_of } from "../transcript/records";

// Requests that several views share. Identifiers in paths are encoded as one path segment.

const seg = encodeURIComponent;
type Json = Record<string, unknown>;

/**
 * How long a settings, configuration or maintenance request may take, its answer included. Saves
 * wait for each other and controls wait for saves, so one that never ends would hold them until the
 * page reloads.
 */
export const REQUEST_TIMEOUT_MS = 30_000;
export const NO_ANSWER_TEXT = "qeld did not answer in time";

/** A request abandoned after `ms`; it then fails with the text that qeld did not answer in time. */
export async function within_time<T>(request: (signal: AbortSignal) => Promise<T>, ms = REQUEST_TIMEOUT_MS): Promise<T> {
  const controller = new AbortController();
  // Aborted as a time-out, so that the silence counts against the computer's reachability.
  const timer = setTimeout(() => controller.abort(timeout_reason()), ms);
  try {
    const answer = await request(controller.signal);
    // A body cut off by the time-out reads as empty: that is no answer either.
    if (controller.signal.aborted) throw new Error(NO_ANSWER_TEXT);
    return answer;
  } catch (error) {
    throw controller.signal.aborted ? new Error(NO_ANSWER_TEXT) : error;
  } finally {
    clearTimeout(timer);
  }
}

const timed = (base: string, path: string, init: RequestInit = {}, ms = REQUEST_TIMEOUT_MS) =>
  within_time((signal) => daemon_json<Json>(base, path, { ...init, signal }), ms);

export const get_settings = (base: string) => timed(base, "/settings");
export const put_settings = (base: string, settings: Json) => timed(base, "/settings", json_body("PUT", settings));

export const get_config = (base: string) => timed(base, "/config");
export const put_config = (base: string, rev: unknown, changes: Json) => timed(base, "/config", json_body("PUT", { rev, changes }));

export const start_maintenance = (base: string, action: string, version?: string) =>
  timed(base, "/maintenance", json_body("POST", { action, version }));
/** An operation; `ms` shortens the time its answer may take. */
export const get_maintenance = (base: string, id: string, ms?: number) => timed(base, `/maintenance/${seg(id)}`, {}, ms);
export const latest_maintenance = (base: string) => timed(base, "/maintenance/latest");

export interface QueueEntry {
  id: string;
  sessionId?: string;
  queuePosition?: number;
  queueReason?: string;
}
export interface Queue {
  running: unknown;
  queued: QueueEntry[];
  [key: string]: unknown;
}
export const queue_query_key = (baseUrl: string) => ["queue", baseUrl] as const;

/** The queue as GET /queue and "queue" events bring it; `queued` holds only records, empty when it is no list. */
export function read_queue(value: unknown): Queue {
  const record = typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {};
  return { ...record, running: record.running, queued: objects_of(record.queued, "the queue's queued") as unknown as QueueEntry[] };
}
export const get_queue = async (base: string) => read_queue(await daemon_json<unknown>(base, "/queue"));

async function session_list(base: string, path: string): Promise<Session[]> {
  const body = await daemon_json<{ sessions?: unknown }>(base, path);
  return read_sessions(typeof body === "object" && body !== null ? body.sessions : undefined, `${base}${path}`);
}
export const list_sessions = (base: string) => session_list(base, "/sessions");
export const list_archived_sessions = (base: string) => session_list(base, "/sessions?archived=true");

export const get_session = (base: string, id: string) => daemon_json<Json>(base, `/sessions/${seg(id)}`);
// Changes to another computer's conversations wait for no view, but one that never ends would
// leave its user without word of the outcome.
export const patch_session = (base: string, id: string, changes: Json) => timed(base, `/sessions/${seg(id)}`, json_body("PATCH", changes));
export const delete_session = (base: string, id: string) => timed(base, `/sessions/${seg(id)}`, { method: "DELETE" });

export const answer_question = (base: string, taskId: string, questionId: string, answer: unknown) =>
  daemon_json<Json>(base, `/tasks/${seg(taskId)}/questions/${seg(questionId)}/answer`, json_body("POST", answer));

export function upload_image(base: string, file: Blob & { name?: string }) {
  const form = new FormData();
  form.append("file", file, file.name || "image.png");
  return daemon_json<Json>(base, "/uploads", { method: "POST", body: form });
}

export const get_desktops = (base: string) => daemon_json<Json>(base, "/desktops");
export const delete_desktop = (base: string, sessionId: string) =>
  daemon_json<Json>(base, `/desktops/${seg(sessionId)}`, { method: "DELETE" });
export const seed_desktop = (base: string, sessionId: string) =>
  daemon_json<Json>(base, `/desktops/${seg(sessionId)}/seed`, { method: "POST" });

/** An artefact's address; no request is made. */
export const artifact_url = (base: string, name: string) => `${base}/artifacts/${seg(name)}`;

/** A screen snapshot's address; no request is made. */
export function screen_url(base: string, maxWidth: number, quality = 65, sessionId?: string): string {
  let url = `${base}/screen?maxWidth=${maxWidth}&quality=${quality}`;
  if (sessionId) url += `&sessionId=${seg(sessionId)}`;
  return url;
}
