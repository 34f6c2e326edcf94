import type { Session } from "./types";

/** Newest `updatedAt` first (text comparison, a missing time counting as empty); stable. */
export function newest_first(sessions: Session[]): Session[] {
  return sessions.sort((a, b) => {
    const x = a.updatedAt ?? "";
    const y = b.updatedAt ?? "";
    return x < y ? 1 : x > y ? -1 : 0;
  });
}

/**
 * The changes that events made to a conversation list, so that a list answer asked for before an
 * event cannot undo it. The daemon builds its answer when asked; an event sent after that (a
 * question set waiting, a turn that ended, a conversation renamed or deleted) may reach us before
 * the answer does, and the answer would set the entry back, with nothing to set it again.
 */
export class ListChanges {
  /** Moves on at every change and every list asked for, so that no two lists share a mark. */
  private count = 0;
  private last = new Map<string, number>();
  /** The point of the latest change. */
  private changed = 0;
  /** The mark of the newest list taken so far. */
  private taken = 0;

  /** An event changed, added or removed this conversation. */
  touch(id: string): void {
    this.last.set(id, ++this.count);
    this.changed = this.count;
  }

  /** The point at which a list is asked for, to hand to `merge` with its answer. */
  mark(): number {
    return ++this.count;
  }

  /** Forgets every change: the list belongs to another computer now. */
  clear(): void {
    this.last.clear();
  }

  /**
   * The answer of a list asked for at `mark`, over the local list: the answer's entries for the
   * conversations no event touched since, the local entry for the touched ones, and the touched
   * ones added or removed meanwhile left as they are, newest first. An answer asked for before a
   * list already taken leaves the local list as it is: the daemon built it earlier, and what it
   * says differently is what has changed since (a list asked for after missed events tells of
   * changes that no event marked).
   */
  merge(local: readonly Session[], answer: Session[], mark: number): Session[] {
    if (mark < this.taken) return [...local];
    this.taken = mark;
    if (this.changed < mark) return answer;
    const touched = (id: string) => (this.last.get(id) ?? 0) > mark;
    const mine = new Map(local.map((s) => [s.id, s]));
    const listed = new Set(answer.map((s) => s.id));
    const kept = answer.flatMap((s) => {
      if (!touched(s.id)) return [s];
      const own = mine.get(s.id);
      return own ? [own] : [];
    });
    const added = local.filter((s) => !listed.has(s.id) && touched(s.id));
    return newest_first([...added, ...kept]);
  }
}
