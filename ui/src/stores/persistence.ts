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
import { sanitize_state } from "./validate";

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

/** The state built from the separate keys of the oldest releases, over the defaults. */
export function seed_from_legacy(storage: KeyValueStorage | null): AppState {
  const seed = default_app_state();
  const legacy = read_json(storage, LEGACY_MACHINES_KEY);
  const machines = (Array.isArray(legacy) ? legacy : [])
    .filter(is_record)
    .map((m) => to_address_form({ ...m, needsPairing: true }) as Machine);
  const active = read(storage, LEGACY_ACTIVE_KEY);
  const sessions = read_json(storage, LEGACY_SESSIONS_KEY);
  seed.machines = machines;
  seed.activeMachineId =
    active !== null && machines.some((m) => m.id === active) ? active : (machines[0]?.id ?? null);
  if (is_record(sessions)) seed.savedSessions = sessions as Record<string, string | null>;
  return seed;
}

export interface Restored {
  state: AppState;
  /** Set when the stored record was of another version and must be written back at once. */
  migrated: boolean;
  /** Field names whose stored value had the wrong shape and fell back to the seed. */
  rejected: string[];
}

/** Reads `qel.app` over the legacy seed, migrating an older version. */
export function restore_app_state(storage: KeyValueStorage | null): Restored {
  const seed = seed_from_legacy(storage);
  const record = read_json(storage, APP_KEY);
  if (!is_record(record)) return { state: seed, migrated: false, rejected: [] };
  const version = record.version;
  let stored: unknown = record.state;
  let migrated = false;
  if (typeof version === "number" && version !== APP_STATE_VERSION) {
    stored = migrate_app_state(stored, version);
    migrated = true;
  }
  if (!is_record(stored)) return { state: seed, migrated, rejected: [] };
  const { state, rejected } = sanitize_state(stored, seed);
  return { state, migrated, rejected };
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
