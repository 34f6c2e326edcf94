import { log } from "../bridge/app-log";

// Fields of the daemon's conversation records as the transcript shows them. A field of another
// type than the one the daemon documents (an older or a broken daemon) reads as empty, and the
// app log says so once per field, so that one odd record neither blanks the view nor floods the log.

const reported = new Set<string>();

function report(field: string, value: unknown): void {
  const kind = Array.isArray(value) ? "a list" : value === null ? "null" : typeof value;
  const key = `${field}:${kind}`;
  if (reported.has(key)) return;
  reported.add(key);
  log(`qeld sent ${field} as ${kind}; it is shown as empty`, "info");
}

/** A text field; anything else but absence is reported and reads as empty. */
export function text_of(value: unknown, field: string): string {
  if (typeof value === "string") return value;
  if (value !== undefined) report(field, value);
  return "";
}

/** A list field of records that `keep` accepts; a value that is no list reads as empty, odd entries are left out. */
export function list_of<T>(value: unknown, field: string, keep: (entry: unknown) => entry is T): T[] {
  if (value === undefined) return [];
  if (!Array.isArray(value)) {
    report(field, value);
    return [];
  }
  if (value.every(keep)) return value;
  report(`${field} entries`, value.find((entry) => !keep(entry)));
  return value.filter(keep);
}

export const is_text = (entry: unknown): entry is string => typeof entry === "string";

/** A list of texts: upload or artifact ids, answer options. */
export const texts_of = (value: unknown, field: string): string[] => list_of(value, field, is_text);

/** An object of named values, such as a tool's arguments. */
export function object_of(value: unknown, field: string): Record<string, unknown> {
  if (value === undefined) return {};
  if (typeof value === "object" && value !== null && !Array.isArray(value)) return value as Record<string, unknown>;
  report(field, value);
  return {};
}

const is_object = (entry: unknown): entry is Record<string, unknown> => typeof entry === "object" && entry !== null && !Array.isArray(entry);

/** A list of objects, each then read field by field. */
export const objects_of = (value: unknown, field: string): Record<string, unknown>[] => list_of(value, field, is_object);
