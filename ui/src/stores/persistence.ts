import {
  APP_STATE_VERSION,
  PERSISTED_FIELDS,
  default_app_state,
  is_record,
  migrate_app_state,
  to_address_form,
  type AppState,
  type Machine,
} from "./app-state";
import { machines as clean_machines, no_findings, sanitize_state, saved_sessions, type Findings } from "./validate";

export const APP_KEY = "qel.app";
export const LEGACY_MACHINES_KEY = "qel.machines";
export const LEGACY_ACTIVE_KEY = "qel.activeMachineId";
export const LEGACY_SESSIONS_KEY = "qel.activeSessionByMachine";

/** The slice of the web view's local storage that the store needs. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** The page's local storage, or none when the web view offers none (the store then works in memory). */
export function page_storage(): KeyValueStorage | null {
  try {
    const storage = (globalThis as { localStorage?: Storage }).localStorage;
    return storage ?? null;
  } catch {
    return null;
  }
}

function read(storage: KeyValueStorage | null, key: string): string | null {
  if (!storage) return null;
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

function read_json(storage: KeyValueStorage | null, key: string): unknown {
  const text = read(storage, key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/**
 * The state built from the separate keys of the oldest releases, over the defaults. Their computers
 * are checked as those of `qel.app` are: one without an id has no key for its token and is left out.
 */
export function seed_from_legacy(storage: KeyValueStorage | null, findings: Findings = no_findings()): AppState {
  const seed = default_app_state();
  const legacy = read_json(storage, LEGACY_MACHINES_KEY);
  const converted = (Array.isArray(legacy) ? legacy : []).map((m) =>
    is_record(m) ? to_address_form({ ...m, needsPairing: true }) : m,
  );
  const cleaned = clean_machines(converted, LEGACY_MACHINES_KEY, findings);
  const machines = cleaned.ok ? (cleaned.value as Machine[]) : [];
  const active = read(storage, LEGACY_ACTIVE_KEY);
  const sessions = saved_sessions(read_json(storage, LEGACY_SESSIONS_KEY), LEGACY_SESSIONS_KEY, findings);
  seed.machines = machines;
  seed.activeMachineId =
    active !== null && machines.some((m) => m.id === active) ? active : (machines[0]?.id ?? null);
  if (sessions.ok) seed.savedSessions = sessions.value as Record<string, string | null>;
  return seed;
}

export interface Restored extends Findings {
  state: AppState;
  /** Set when the stored record was of another version and must be written back at once. */
  migrated: boolean;
}

/** Reads `qel.app` over the legacy seed, migrating an older version. */
export function restore_app_state(storage: KeyValueStorage | null): Restored {
  const findings = no_findings();
  const seed = seed_from_legacy(storage, findings);
  const record = read_json(storage, APP_KEY);
  if (!is_record(record)) return { state: seed, migrated: false, ...findings };
  const version = record.version;
  let stored: unknown = record.state;
  let migrated = false;
  if (typeof version === "number" && version !== APP_STATE_VERSION) {
    stored = migrate_app_state(stored, version);
    migrated = true;
  }
  if (!is_record(stored)) return { state: seed, migrated, ...findings };
  const { state, ...found } = sanitize_state(stored, seed);
  // The legacy keys are never rewritten: once a stored list of computers replaces theirs, what
  // they hold is no longer worth a word at every start.
  const legacy = Object.hasOwn(stored, "machines") ? no_findings() : findings;
  return {
    state,
    migrated,
    rejected: [...legacy.rejected, ...found.rejected],
    dropped: [...legacy.dropped, ...found.dropped],
    repeated: [...legacy.repeated, ...found.repeated],
    duplicates: [...legacy.duplicates, ...found.duplicates],
    unusable: [...legacy.unusable, ...found.unusable],
  };
}

export function persisted_part(state: AppState): Pick<AppState, (typeof PERSISTED_FIELDS)[number]> {
  const out: Record<string, unknown> = {};
  for (const field of PERSISTED_FIELDS) out[field] = state[field];
  return out as unknown as AppState;
}

/** Writes the persisted fields; false when the storage refused (full or forbidden). */
export function write_app_state(storage: KeyValueStorage | null, state: AppState): boolean {
  if (!storage) return true;
  try {
    storage.setItem(APP_KEY, JSON.stringify({ state: persisted_part(state), version: APP_STATE_VERSION }));
    return true;
  } catch {
    return false;
  }
}
