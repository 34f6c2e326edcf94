// Handles: the short names by which agents are mentioned, unique on each computer.

export const HANDLE_MAX = 32;

const RESERVED = new Set(["all", "everyone", "here", "user", "me", "qel", "qeld", "system"]);
const HEX_ONLY = /^[0-9a-f]+$/;

/** The first rule a handle breaks, as the text shown under the field; empty when it is valid. */
export function handle_problem(handle: string): string {
  if (handle.length < 2) return "At least 2 characters.";
  if (handle.length > HANDLE_MAX) return "At most 32 characters.";
  if (!/^[a-z]/.test(handle)) return "Start with a letter.";
  if (/[^a-z0-9-]/.test(handle)) return "Use lowercase letters, digits and -.";
  // A text of hexadecimal digits alone would read as the start of a conversation id.
  if (HEX_ONLY.test(handle)) return "Only 0–9 and a–f reads as a conversation ID; add another letter.";
  if (RESERVED.has(handle)) return `@${handle} is reserved.`;
  return "";
}

export function valid_handle(handle: string): boolean {
  return handle_problem(handle) === "";
}

/** What typing into a handle field leaves in it. */
export function normalise_handle(typed: string): string {
  return typed
    .toLowerCase()
    .replace(/^@+/, "")
    .replace(/[\s_]+/g, "-")
    .replace(/[^a-z0-9-]/g, "")
    .slice(0, HANDLE_MAX);
}

function handle_base(title: string): string {
  const words = title
    .toLowerCase()
    .normalize("NFKD")
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^[^a-z]+/, "")
    .replace(/-+$/, "")
    .split("-")
    .filter((word) => word !== "");
  const base = words.slice(0, 3).join("-").slice(0, 28).replace(/-+$/, "");
  if (valid_handle(base)) return base;
  if (valid_handle(`${base}-agent`)) return `${base}-agent`;
  return "agent";
}

/** A free, valid handle made from a conversation's title, or null when none is left. */
export function suggest_handle(title: string, taken: Iterable<string>): string | null {
  const used = new Set(taken);
  const base = handle_base(title);
  if (!used.has(base)) return base;
  const stem = base.slice(0, 28);
  for (let n = 2; n <= 99; n++) {
    const candidate = `${stem}-${n}`;
    if (valid_handle(candidate) && !used.has(candidate)) return candidate;
  }
  return null;
}

export function short_id(id: string): string {
  return id.slice(0, 6);
}

/** How a conversation is mentioned: by its handle, else by the start of its id. */
export function mention_text(session: { id: string; handle?: string | null }): string {
  return `@${session.handle || short_id(session.id)}`;
}
