import { log } from "../bridge/app-log";
import type { Session } from "../conversations/types";
import { text_of } from "../transcript/records";

// Conversation records as lists and events bring them, read once where they arrive so that every
// view after that can trust the types. A record without a text id cannot be told apart from the
// others and is left out; a field of another type reads as missing (a flag as false).

const TEXTS = ["title", "model", "effort", "handle", "status", "activeTaskId", "updatedAt", "runner"] as const;
const FLAGS = ["pinned", "archived", "waiting"] as const;

const kind_of = (value: unknown) => (Array.isArray(value) ? "a list" : value === null ? "null" : typeof value);

/** A conversation record without its messages, or null when it has no text id. */
export function read_session(value: unknown): Session | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const { messages: _messages, ...record } = value as Record<string, unknown>;
  if (typeof record.id !== "string" || record.id === "") return null;
  for (const field of TEXTS) {
    if (field in record && typeof record[field] !== "string") {
      text_of(record[field], `a conversation's ${field}`);
      delete record[field];
    }
  }
  for (const field of FLAGS) {
    if (field in record && typeof record[field] !== "boolean") {
      text_of(record[field], `a conversation's ${field}`);
      record[field] = false;
    }
  }
  return record as Session;
}

/** The readable records of a conversation list; each one left out is logged. */
export function read_sessions(value: unknown, where: string): Session[] {
  if (!Array.isArray(value)) return [];
  const sessions: Session[] = [];
  for (const entry of value) {
    const session = read_session(entry);
    if (session) sessions.push(session);
    else log(`${where}: a listed conversation that is ${kind_of(entry)} without a text id was left out`, "error");
  }
  return sessions;
}
