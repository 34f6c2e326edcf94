// Which palette entries a query keeps, and the wrapping move through them.

export interface PaletteEntry {
  /** Unique key, also what the query is matched against with the keywords. */
  value: string;
  keywords?: string;
  group: "ask" | "Conversations" | "Commands";
}

/** Every blank-separated word of the query occurs, ignoring case, in the value and keywords. */
export function entry_matches(entry: PaletteEntry, query: string): boolean {
  if (entry.group === "ask") return true;
  const haystack = `${entry.value} ${entry.keywords ?? ""}`.toLowerCase();
  return query
    .toLowerCase()
    .split(/\s+/)
    .filter((w) => w !== "")
    .every((word) => haystack.includes(word));
}

export function wrap(index: number, length: number): number {
  return length === 0 ? 0 : ((index % length) + length) % length;
}
