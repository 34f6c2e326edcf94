// Records keyed by ids that come from outside: a computer's id may be a daemon's server id, and
// stored state may hold any key. Only a record's own entries count, so that an id such as
// "toString" or "constructor" finds nothing rather than a method of every object.

/** The record's own entry for the key, or undefined. */
export function own<T>(record: Readonly<Record<string, T>>, key: string): T | undefined {
  return Object.hasOwn(record, key) ? record[key] : undefined;
}
