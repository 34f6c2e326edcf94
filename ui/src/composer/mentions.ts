import { text_of } from "../transcript/records";

// Mentions of other conversations' agents in a text: "@handle" or "@" and the start of an id.

/** What mentions need of a listed conversation. */
export interface Mentionable {
  id: string;
  handle?: string | null;
  title?: string | null;
  archived?: boolean | null;
  runner?: string | null;
}

export type MentionSegment<S extends Mentionable = Mentionable> =
  | { kind: "text"; text: string }
  | { kind: "mention"; text: string; session: S };

// "@" at the start or after a blank, 2 to 32 name characters, then an end, a blank or punctuation.
const MENTION = /(^|\s)@([A-Za-z0-9-]{2,32})(?=$|\s|[.,;:!?)])/g;

/** The conversation a mention name stands for; null for a name that is plain text. */
export function resolve_mention<S extends Mentionable>(name: string, sessions: readonly S[], openId?: string | null): S | null {
  let found = sessions.find((s) => s.handle === name) ?? null;
  if (!found && name.length >= 6 && /^[0-9a-f]+$/.test(name)) {
    const matches = sessions.filter((s) => s.id.startsWith(name));
    found = matches.length === 1 ? matches[0] : null;
  }
  if (found && openId && found.id === openId) return null;
  return found;
}

/** The text cut into plain runs and resolved mention runs, in order. */
export function mention_segments<S extends Mentionable>(
  text: string,
  sessions: readonly S[],
  openId?: string | null,
): MentionSegment<S>[] {
  const out: MentionSegment<S>[] = [];
  let plain = 0;
  for (const match of text.matchAll(MENTION)) {
    const at = match.index + match[1].length;
    const typed = match[2];
    const session = resolve_mention(typed.toLowerCase(), sessions, openId);
    if (!session) continue;
    if (at > plain) out.push({ kind: "text", text: text.slice(plain, at) });
    out.push({ kind: "mention", text: `@${typed}`, session });
    plain = at + 1 + typed.length;
  }
  if (plain < text.length) out.push({ kind: "text", text: text.slice(plain) });
  return out;
}

/** At sending: the ids of resolved unarchived conversations, and the archived mentions apart. */
export function resolved_mentions(
  text: string,
  sessions: readonly Mentionable[],
  openId?: string | null,
): { ids: string[]; archived: string[] } {
  const ids: string[] = [];
  const archived: string[] = [];
  for (const segment of mention_segments(text, sessions, openId)) {
    if (segment.kind !== "mention") continue;
    if (segment.session.archived) {
      const name = `@${segment.text.slice(1).toLowerCase()}`;
      if (!archived.includes(name)) archived.push(name);
    } else if (!ids.includes(segment.session.id)) {
      ids.push(segment.session.id);
    }
  }
  return { ids, archived };
}

/** The message that blocks sending to archived mentions. */
export function archived_message(archived: readonly string[]): string {
  const verb = archived.length > 1 ? "are" : "is";
  return `${archived.join(", ")} ${verb} archived. Unarchive it to ask it, or move its handle.`;
}

/** The "@…" being typed at the caret, lower-cased, and where its "@" stands; null when none. */
export function mention_query(text: string, caret: number): { query: string; start: number } | null {
  const match = /(^|\s)@([A-Za-z0-9-]*)$/.exec(text.slice(0, caret));
  if (!match) return null;
  return { query: match[2].toLowerCase(), start: match.index + match[1].length };
}

export const MENTION_CANDIDATES_MAX = 8;

function rank<S extends Mentionable>(session: S, query: string): number | null {
  // The list comes from the daemon: a handle or title that is not text reads as none.
  const handle = session.handle === null ? "" : text_of(session.handle, "handle");
  if (query === "") return handle ? 0 : 1;
  if (handle.startsWith(query)) return 0;
  const words = (session.title === null ? "" : text_of(session.title, "title")).toLowerCase().split(/\s+/);
  if (words.some((word) => word !== "" && word.startsWith(query))) return 1;
  if (query.length >= 4 && session.id.toLowerCase().startsWith(query)) return 2;
  return null;
}

/** The conversations offered for a query, best first; never the open one. */
export function mention_candidates<S extends Mentionable>(sessions: readonly S[], query: string, openId?: string | null): S[] {
  const ranked: { session: S; rank: number; index: number }[] = [];
  sessions.forEach((session, index) => {
    if (openId && session.id === openId) return;
    const r = rank(session, query);
    if (r !== null) ranked.push({ session, rank: r, index });
  });
  ranked.sort(
    (a, b) => a.rank - b.rank || Number(!!a.session.archived) - Number(!!b.session.archived) || a.index - b.index,
  );
  return ranked.slice(0, MENTION_CANDIDATES_MAX).map((r) => r.session);
}

/**
 * The text with "@…" from `start` to `end` (the caret) replaced by the mention and one blank, the
 * caret after that blank. A blank already following serves as that blank, so none doubles.
 */
export function insert_mention(text: string, start: number, end: number, mention: string): { text: string; caret: number } {
  const rest = text.slice(end);
  const inserted = rest.startsWith(" ") ? mention : `${mention} `;
  return { text: text.slice(0, start) + inserted + rest, caret: start + mention.length + 1 };
}

/**
 * The mention put in place of the "@…" that starts at `start` of the current text, up to the end of
 * its name characters: the draft may have changed while a handle was being given, and what was
 * typed meanwhile stays. Null when that "@" is gone. `caret`, where the caret stands in the current
 * text, stays with what it was in: the user may still be typing after the name when the handle
 * comes, and the rest of what they type must follow what they typed, not land after the mention.
 */
export function insert_mention_at(
  text: string,
  start: number,
  mention: string,
  caret?: number | null,
): { text: string; caret: number } | null {
  if (text[start] !== "@" || (start > 0 && !/\s/.test(text[start - 1]!))) return null;
  const name = /^[A-Za-z0-9-]*/.exec(text.slice(start + 1))![0];
  const end = start + 1 + name.length;
  const result = insert_mention(text, start, end, mention);
  if (caret == null || caret > text.length) return result;
  if (caret <= start) return { text: result.text, caret };
  // Past the name and the blank after it: the caret is in text typed meanwhile and moves with it.
  if (caret > end + 1 || (caret === end + 1 && text[end] !== " ")) {
    return { text: result.text, caret: caret + result.text.length - text.length };
  }
  return result;
}

/**
 * Where the character at `at` of `before` stands in `after`, one edit later: the edit is read as the
 * one run between what the two texts share at their start and at their end. Null when the edit
 * replaced that character itself. `caret`, the caret just after the edit, ends what was put in: it
 * settles an edit the texts alone leave open, as "@bob " typed just before an "@" (which reads as
 * much as "bob @" typed just after it).
 */
export function moved_index(before: string, after: string, at: number, caret?: number | null): number | null {
  const grown = after.length - before.length;
  const shortest = Math.min(before.length, after.length);
  let tail = -1;
  // A caret that does not fit the two texts (one left from an earlier edit) settles nothing.
  if (caret != null && caret >= Math.max(0, grown) && caret <= after.length && after.slice(caret) === before.slice(caret - grown)) {
    tail = after.length - caret;
  }
  let head = 0;
  while (head < shortest - Math.max(tail, 0) && before[head] === after[head]) head++;
  if (tail < 0) {
    tail = 0;
    while (tail < shortest - head && before[before.length - 1 - tail] === after[after.length - 1 - tail]) tail++;
  }
  if (at < head) return at;
  if (at >= before.length - tail) return at + grown;
  return null;
}

/** The mention put at the caret, after a blank unless one is there already. */
export function insert_mention_here(text: string, caret: number, mention: string): { text: string; caret: number } {
  const before = text.slice(0, caret);
  const lead = before === "" || /\s$/.test(before) ? "" : " ";
  const at = caret + lead.length;
  return insert_mention(before + lead + text.slice(caret), at, at, mention);
}
