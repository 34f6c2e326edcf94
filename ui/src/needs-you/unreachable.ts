import type { Question } from "../conversations/types";
import type { LoadedCopy } from "../history/bridge";
import { UnreachableError, message_of } from "../conversations/daemon-requests";
import { daemon_json } from "../daemon/client";
import { failure_text } from "../daemon/errors";
import { NO_ANSWER_TEXT, REQUEST_TIMEOUT_MS } from "../daemon/requests";
import { objects_of } from "../transcript/records";

// A Needs you card whose computer gives no answer: what it can still show from this device, and
// what it says about an answer that could not go out.

/**
 * How many of the newest stored turns a card reads from the copy: a conversation runs one turn at a
 * time, and only that turn, the newest, can still wait for an answer.
 */
export const COPY_TURNS = 1;

/**
 * The questions still pending in a saved copy: those of its newest turn. A question an older turn
 * left pending is a copy written before that turn moved on; it no longer waits.
 */
export function pending_in_copy(copy: LoadedCopy | null): Question[] {
  const turns = objects_of(copy?.turns, "a saved copy's turns");
  const newest = turns[turns.length - 1];
  if (!newest) return [];
  return objects_of(newest.questions, "a saved turn's questions").filter((q): q is Question => typeof q.id === "string" && q.status === "pending");
}

/**
 * A request whose failure without an HTTP answer (it could not go out, its answer could not be read,
 * or none came in time) raises `UnreachableError`; an answer that is an error raises as before.
 */
export async function answered_or_unreachable<T>(request: (signal: AbortSignal) => Promise<T>, ms = REQUEST_TIMEOUT_MS): Promise<T> {
  const signal = AbortSignal.timeout(ms);
  let answer: T;
  try {
    answer = await request(signal);
  } catch (error) {
    if (signal.aborted) throw new UnreachableError(NO_ANSWER_TEXT);
    // fetch rejects with a TypeError, in every web view, when no answer arrives.
    if (error instanceof TypeError) throw new UnreachableError(message_of(error));
    throw error;
  }
  // A body cut off by the time-out reads as empty: that is no answer either.
  if (signal.aborted) throw new UnreachableError(NO_ANSWER_TEXT);
  return answer;
}

/** GET /sessions/{id} for a card, as `answered_or_unreachable` tells its failures apart. */
export const get_card_session = (base: string, id: string, ms?: number) =>
  answered_or_unreachable((signal) => daemon_json<unknown>(base, `/sessions/${encodeURIComponent(id)}`, { signal }), ms);

/** The toast of an answer that failed: in words when it never reached the computer, else its own error. */
export function answer_failed_text(error: unknown, computer: string): string {
  return failure_text(error, computer, "Your answer was not sent.");
}
