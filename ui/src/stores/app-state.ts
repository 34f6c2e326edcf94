// The persisted part of the app's state, its defaults, and how older stored forms are brought up
// to date. Pure functions only: reading and writing web storage lives in persistence.ts.

export interface Address {
  id: string;
  url: string;
  clientId?: string;
  needsPairing?: boolean;
  label?: string;
  [key: string]: unknown;
}

export interface Machine {
  id: string;
  name: string;
  addresses: Address[];
  route?: string;
  serverId?: string;
  local?: true;
  liveQuality?: "high" | "low";
  liveWebSocket?: true;
  [key: string]: unknown;
}

export type Theme = "system" | "light" | "dark";
export type TextSize = "small" | "default" | "large";
export type PerComputer = 3 | 5 | 10;

export interface NotifyPrefs {
  needs: boolean;
  done: boolean;
  failed: boolean;
  sound: boolean;
  background: boolean;
  computers: Record<string, "all" | "needs">;
}

export interface AppState {
  machines: Machine[];
  activeMachineId: string | null;
  savedSessions: Record<string, string | null>;
  collapsed: Record<string, boolean>;
  sidebarOpen: boolean;
  previewOpen: boolean;
  theme: Theme;
  perComputer: PerComputer;
  textSize: TextSize;
  stepsOpen: boolean;
  notify: NotifyPrefs;
}

export const APP_STATE_VERSION = 7;

export const PERSISTED_FIELDS = [
  "machines",
  "activeMachineId",
  "savedSessions",
  "collapsed",
  "sidebarOpen",
  "previewOpen",
  "theme",
  "perComputer",
  "textSize",
  "stepsOpen",
  "notify",
] as const satisfies readonly (keyof AppState)[];

export function default_app_state(): AppState {
  return {
    machines: [],
    activeMachineId: null,
    savedSessions: {},
    collapsed: {},
    sidebarOpen: true,
    previewOpen: false,
    theme: "system",
    perComputer: 3,
    textSize: "default",
    stepsOpen: false,
    notify: { needs: true, done: true, failed: true, sound: true, background: true, computers: {} },
  };
}

type Json = Record<string, unknown>;

export function is_record(value: unknown): value is Json {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * Converts a computer of the old single-address form into the address form. A computer that
 * already has addresses stays as it is.
 */
export function to_address_form(machine: Json): Json {
  if (Array.isArray(machine.addresses) && machine.addresses.length > 0) return machine;
  const { qeldUrl, clientId, needsPairing, addresses: _dropped, ...rest } = machine;
  const address: Json = { id: machine.id, url: typeof qeldUrl === "string" ? qeldUrl : "" };
  if (typeof clientId === "string") address.clientId = clientId;
  address.needsPairing = needsPairing !== false;
  // A name that is not text is left as it is: reading the state then gives the computer the name
  // of its address, as a pairing does for a computer that sent none.
  return { ...rest, addresses: [address] };
}

/** Brings a stored state of an older version up to the current form. */
export function migrate_app_state(stored: unknown, version: number): Json {
  const state: Json = is_record(stored) ? { ...stored } : {};
  if (version < 6) delete state.turnPrefs;
  if (version < 4) state.previewOpen = false;
  if (Array.isArray(state.machines)) {
    let machines = state.machines as unknown[];
    if (version < 3) {
      machines = machines.map((m) => (is_record(m) ? { ...m, needsPairing: true } : m));
    }
    if (version < 7) {
      machines = machines.map((m) => (is_record(m) ? to_address_form(m) : m));
    }
    state.machines = machines;
  }
  return state;
}

/** A new computer or address id: a random UUID, or a time-based id where UUIDs are unavailable. */
export function new_id(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.randomUUID === "function") {
    try {
      return c.randomUUID();
    } catch {
      // randomUUID exists but refuses outside secure contexts in some web views
    }
  }
  const hex = Array.from({ length: 8 }, () => Math.floor(Math.random() * 16).toString(16)).join("");
  return `m-${Date.now()}-${hex}`;
}
