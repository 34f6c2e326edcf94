import {
  PERSISTED_FIELDS,
  default_app_state,
  is_record,
  new_id,
  type Address,
  type AppState,
  type Machine,
  type NotifyPrefs,
} from "./app-state";
import { default_computer_name, usable_url } from "../pairing/addresses";

// Stored state comes from an older or foreign build, or from a hand-edited storage: each field is
// checked for its shape, and one of the wrong shape falls back to the seed's value for that field
// alone. Inside a computer or an address, an optional field of the wrong type is taken off, so that
// it reads as its default. Computers and addresses that cannot be used at all (no id) are left out.

/**
 * What cleaning a stored state found: paths of fields set back to their defaults, of records left
 * out for want of an id, of records given a new id for repeating an earlier one's, of computers left
 * out for repeating an earlier one's id and daemon, and of addresses whose url reaches no daemon.
 */
export interface Findings {
  rejected: string[];
  dropped: string[];
  repeated: string[];
  duplicates: string[];
  unusable: string[];
}

export const no_findings = (): Findings => ({ rejected: [], dropped: [], repeated: [], duplicates: [], unusable: [] });

type Check = (value: unknown, path: string, findings: Findings) => { ok: true; value: unknown } | { ok: false };

const ok = (value: unknown) => ({ ok: true as const, value });
const bad = { ok: false as const };

const boolean: Check = (v) => (typeof v === "boolean" ? ok(v) : bad);
const one_of =
  (...allowed: unknown[]): Check =>
  (v) =>
    allowed.includes(v) ? ok(v) : bad;

const is_text = (v: unknown) => typeof v === "string";

/** The type each optional field must have; a stored value of another type is taken off. */
const ADDRESS_FIELDS: Record<string, (v: unknown) => boolean> = {
  clientId: is_text,
  needsPairing: (v) => typeof v === "boolean",
  label: is_text,
};

const MACHINE_FIELDS: Record<string, (v: unknown) => boolean> = {
  route: is_text,
  serverId: is_text,
  local: (v) => v === true,
  liveQuality: (v) => v === "high" || v === "low",
  liveWebSocket: (v) => v === true,
};

function drop_mistyped(record: Record<string, unknown>, fields: Record<string, (v: unknown) => boolean>, path: string, findings: Findings): void {
  for (const [field, fits] of Object.entries(fields)) {
    if (!Object.hasOwn(record, field) || fits(record[field])) continue;
    delete record[field];
    findings.rejected.push(`${path}.${field}`);
  }
}

const has_id = (v: unknown): v is Record<string, unknown> & { id: string } =>
  is_record(v) && typeof v.id === "string" && v.id !== "";

/** Ids met so far: a repeated one would share its token (the account is the address id) or its selection. */
interface Seen {
  /** Computer ids met so far, each with the daemon's server id its computer named. */
  machines: Map<string, string | undefined>;
  addresses: Set<string>;
  local: boolean;
}

function address(value: unknown, path: string, findings: Findings, seen: Seen): Address | null {
  if (!has_id(value)) {
    findings.dropped.push(path);
    return null;
  }
  const text = typeof value.url === "string";
  const out: Record<string, unknown> = { ...value, url: text ? value.url : "" };
  // Its token is kept under its id: the one token under a repeated id cannot be told to be this
  // address's or the earlier one's, so this one is kept under a new id and waits for a pairing.
  if (seen.addresses.has(value.id)) {
    findings.repeated.push(path);
    out.id = new_id();
    out.needsPairing = true;
  }
  seen.addresses.add(out.id as string);
  drop_mistyped(out, ADDRESS_FIELDS, path, findings);
  // Nothing can be asked of it: it waits for a pairing instead of a daemon that never answers.
  if (!usable_url(out.url as string)) {
    if (!text || out.needsPairing !== true) findings.unusable.push(`${path}.url`);
    out.needsPairing = true;
  }
  return out as Address;
}

function machine(value: unknown, path: string, findings: Findings, seen: Seen): Machine | null {
  if (!has_id(value)) {
    findings.dropped.push(path);
    return null;
  }
  const server = typeof value.serverId === "string" ? value.serverId : undefined;
  // The same daemon under the same id is one computer written twice: a second copy would share the
  // first one's offline copies, and removing it would take them away from the first.
  if (seen.machines.has(value.id) && server !== undefined && seen.machines.get(value.id) === server) {
    findings.duplicates.push(path);
    return null;
  }
  // Its addresses and their tokens are its own: it is kept under a new id of its own.
  const id = seen.machines.has(value.id) ? new_id() : value.id;
  if (id !== value.id) findings.repeated.push(path);
  seen.machines.set(id, server);
  const addresses = Array.isArray(value.addresses)
    ? value.addresses
        .map((a, i) => address(a, `${path}.addresses[${i}]`, findings, seen))
        .filter((a): a is Address => a !== null)
    : [];
  if (!Array.isArray(value.addresses)) findings.rejected.push(`${path}.addresses`);
  // Without a name of its own it is called as a pairing calls a computer that gave none.
  const route = addresses.find((a) => a.id === value.route) ?? addresses[0];
  const out: Record<string, unknown> = {
    ...value,
    id,
    name: typeof value.name === "string" ? value.name : default_computer_name(route?.url ?? ""),
    addresses,
  };
  if (typeof value.name !== "string") findings.rejected.push(`${path}.name`);
  drop_mistyped(out, MACHINE_FIELDS, path, findings);
  // Only one computer is this computer's own daemon: the first one that says so.
  if (out.local === true) {
    if (seen.local) {
      delete out.local;
      findings.rejected.push(`${path}.local`);
    }
    seen.local = true;
  }
  return out as Machine;
}

/**
 * Cleans a stored list of computers; those without an id, or repeating an earlier one's id and server
 * id, are left out; others with an id met before get a new one.
 */
export const machines: Check = (v, path, findings) => {
  if (!Array.isArray(v)) return bad;
  const seen: Seen = { machines: new Map(), addresses: new Set(), local: false };
  return ok(v.map((m, i) => machine(m, `${path}[${i}]`, findings, seen)).filter((m): m is Machine => m !== null));
};

/** A map keyed by computer ids, keeping only the entries of the right type. */
const map_of =
  (entry: (v: unknown) => boolean): Check =>
  (v) => {
    if (!is_record(v)) return bad;
    return ok(Object.fromEntries(Object.entries(v).filter(([, e]) => entry(e))));
  };

export const saved_sessions: Check = map_of((e) => e === null || typeof e === "string");

const notify: Check = (v, path, findings) => {
  if (!is_record(v)) return bad;
  const defaults = default_app_state().notify;
  const out: NotifyPrefs = { ...defaults, computers: {} };
  for (const key of ["needs", "done", "failed", "sound", "background"] as const) {
    if (Object.hasOwn(v, key) && typeof v[key] !== "boolean") return bad;
    if (typeof v[key] === "boolean") out[key] = v[key];
  }
  if (Object.hasOwn(v, "computers")) {
    const computers = map_of((e) => e === "all" || e === "needs")(v.computers, `${path}.computers`, findings);
    if (!computers.ok) return bad;
    out.computers = computers.value as NotifyPrefs["computers"];
  }
  return ok(out);
};

const checks: Record<(typeof PERSISTED_FIELDS)[number], Check> = {
  machines,
  activeMachineId: (v) => (v === null || typeof v === "string" ? ok(v) : bad),
  savedSessions: saved_sessions,
  collapsed: map_of((e) => typeof e === "boolean"),
  sidebarOpen: boolean,
  previewOpen: boolean,
  theme: one_of("system", "light", "dark"),
  perComputer: one_of(3, 5, 10),
  textSize: one_of("small", "default", "large"),
  stepsOpen: boolean,
  notify,
};

/**
 * Merges a stored state over the seed field by field. A field of the wrong shape keeps the seed's
 * value; inside computers, mistyped optional fields are taken off and records without an id left out.
 */
export function sanitize_state(stored: Record<string, unknown>, seed: AppState): { state: AppState } & Findings {
  const state: AppState = { ...seed };
  const findings = no_findings();
  for (const field of PERSISTED_FIELDS) {
    if (!Object.hasOwn(stored, field)) continue;
    const checked = checks[field](stored[field], field, findings);
    if (checked.ok) (state as unknown as Record<string, unknown>)[field] = checked.value;
    else findings.rejected.push(field);
  }
  return { state, ...findings };
}
