import {
  PERSISTED_FIELDS,
  default_app_state,
  is_record,
  type Address,
  type AppState,
  type Machine,
  type NotifyPrefs,
} from "./app-state";

// Stored state comes from an older or foreign build, or from a hand-edited storage: each field is
// checked for its shape, and one of the wrong shape falls back to the seed's value for that field
// alone. Computers and addresses that cannot be used at all (no id) are left out.

type Check = (value: unknown) => { ok: true; value: unknown } | { ok: false };

const ok = (value: unknown) => ({ ok: true as const, value });
const bad = { ok: false as const };

const boolean: Check = (v) => (typeof v === "boolean" ? ok(v) : bad);
const one_of =
  (...allowed: unknown[]): Check =>
  (v) =>
    allowed.includes(v) ? ok(v) : bad;

function address(value: unknown): Address | null {
  if (!is_record(value) || typeof value.id !== "string" || value.id === "") return null;
  return { ...value, id: value.id, url: typeof value.url === "string" ? value.url : "" } as Address;
}

function machine(value: unknown): Machine | null {
  if (!is_record(value) || typeof value.id !== "string" || value.id === "") return null;
  const addresses = Array.isArray(value.addresses)
    ? value.addresses.map(address).filter((a): a is Address => a !== null)
    : [];
  return {
    ...value,
    id: value.id,
    name: typeof value.name === "string" ? value.name : "",
    addresses,
  } as Machine;
}

const machines: Check = (v) => {
  if (!Array.isArray(v)) return bad;
  return ok(v.map(machine).filter((m): m is Machine => m !== null));
};

const map_of =
  (entry: (v: unknown) => boolean): Check =>
  (v) => {
    if (!is_record(v)) return bad;
    return ok(Object.fromEntries(Object.entries(v).filter(([, e]) => entry(e))));
  };

const notify: Check = (v) => {
  if (!is_record(v)) return bad;
  const defaults = default_app_state().notify;
  const out: NotifyPrefs = { ...defaults, computers: {} };
  for (const key of ["needs", "done", "failed", "sound", "background"] as const) {
    if (key in v && typeof v[key] !== "boolean") return bad;
    if (typeof v[key] === "boolean") out[key] = v[key];
  }
  if ("computers" in v) {
    const computers = map_of((e) => e === "all" || e === "needs")(v.computers);
    if (!computers.ok) return bad;
    out.computers = computers.value as NotifyPrefs["computers"];
  }
  return ok(out);
};

const checks: Record<(typeof PERSISTED_FIELDS)[number], Check> = {
  machines,
  activeMachineId: (v) => (v === null || typeof v === "string" ? ok(v) : bad),
  savedSessions: map_of((e) => e === null || typeof e === "string"),
  collapsed: map_of((e) => typeof e === "boolean"),
  sidebarOpen: boolean,
  previewOpen: boolean,
  theme: one_of("system", "light", "dark"),
  perComputer: one_of(3, 5, 10),
  textSize: one_of("small", "default", "large"),
  stepsOpen: boolean,
  notify,
};

/** Merges a stored state over the seed field by field; gives the names that had the wrong shape. */
export function sanitize_state(
  stored: Record<string, unknown>,
  seed: AppState,
): { state: AppState; rejected: string[] } {
  const state: AppState = { ...seed };
  const rejected: string[] = [];
  for (const field of PERSISTED_FIELDS) {
    if (!(field in stored)) continue;
    const checked = checks[field](stored[field]);
    if (checked.ok) (state as unknown as Record<string, unknown>)[field] = checked.value;
    else rejected.push(field);
  }
  return { state, rejected };
}
