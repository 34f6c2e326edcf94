import { log } from "../bridge/app-log";
import type { Health, HealthCheck } from "../daemon/health";
import { host_name } from "../pairing/addresses";
import { is_vpn_host } from "../pairing/proxy";
import { VPN_DOMAIN_SUFFIX } from "../settings";

// How a computer's state reads to the user: its status, its checks, and how its address is secured.

export type StatusDot = "warning" | "off" | "ok" | "danger";

export interface ComputerStatus {
  text: string;
  dot: StatusDot;
}

export type CheckState = "ok" | "unknown" | "missing";

/** A check says nothing when absent or marked unknown; otherwise it either holds or is missing. */
export function check_state(check: HealthCheck | null | undefined): CheckState {
  if (!check || check.unknown === true) return "unknown";
  return check.ok === true ? "ok" : "missing";
}

const noted = new Set<string>();

/** Logs a record the daemon sent in a shape nobody reads, once per page: it is read again at every draw. */
export function note_odd_record(text: string): void {
  if (noted.has(text)) return;
  noted.add(text);
  log(text, "error");
}

/**
 * Health's checks as the views read them: a check that is not a record is left out, and a field
 * of the wrong type reads as absent (`ok` as false), so nothing that draws them has to guess.
 */
export function read_checks(health: Health | null | undefined): [string, HealthCheck][] {
  const given: unknown = health?.checks;
  if (given === undefined || given === null) return [];
  if (typeof given !== "object" || Array.isArray(given)) {
    note_odd_record("Health checks are not a record; they are ignored");
    return [];
  }
  const out: [string, HealthCheck][] = [];
  for (const [key, raw] of Object.entries(given as Record<string, unknown>)) {
    if (typeof raw !== "object" || raw === null) {
      note_odd_record(`Health check ${key} is not a record; it is ignored`);
      continue;
    }
    const r = raw as Record<string, unknown>;
    if ((r.ok !== undefined && typeof r.ok !== "boolean") || (r.unknown !== undefined && typeof r.unknown !== "boolean") || (r.detail !== undefined && r.detail !== null && typeof r.detail !== "string"))
      note_odd_record(`Health check ${key} has fields of the wrong type; they read as absent`);
    const check: HealthCheck = { ok: r.ok === true };
    if (r.unknown === true) check.unknown = true;
    if (typeof r.detail === "string") check.detail = r.detail;
    out.push([key, check]);
  }
  return out;
}

/** The checks that are neither fine nor unknown, in the order the daemon lists them. */
export function missing_checks(health: Health | null | undefined): [string, HealthCheck][] {
  return read_checks(health).filter(([, check]) => check_state(check) === "missing");
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** Pairing first, then reachability, then the checks the daemon reports. */
export function computer_status(input: { needsPairing: boolean; healthFailed: boolean; health: Health | null | undefined }): ComputerStatus {
  if (input.needsPairing) return { text: "Needs pairing", dot: "warning" };
  if (input.healthFailed) return { text: "Offline", dot: "off" };
  if (!input.health) return { text: "Checking…", dot: "off" };
  const missing = missing_checks(input.health).length;
  if (missing > 0) return { text: plural(missing, "issue"), dot: "warning" };
  return { text: "Online", dot: "ok" };
}

/** Checks the user knows by name, in the order they are listed. */
export const CHECK_LABELS: readonly (readonly [string, string])[] = [
  ["codex", "Codex CLI"],
  ["actuation", "Desktop actuation"],
  ["accessibility", "Accessibility permission"],
  ["screenRecording", "Screen Recording permission"],
  ["localNetwork", "Local Network permission"],
  ["files", "Folders permission"],
  ["display", "Display"],
];

/** The checks of a Health record, known ones first in their order, the rest as the daemon gave them. */
export function sorted_checks(health: Health): { key: string; label: string; check: HealthCheck }[] {
  const rank = (key: string) => {
    const i = CHECK_LABELS.findIndex(([k]) => k === key);
    return i < 0 ? CHECK_LABELS.length : i;
  };
  return read_checks(health)
    .map(([key, check], order) => ({ key, check, order, rank: rank(key) }))
    .sort((a, b) => a.rank - b.rank || a.order - b.order)
    .map(({ key, check, rank: r }) => ({ key, check, label: r < CHECK_LABELS.length ? CHECK_LABELS[r][1] : key }));
}

/** How traffic to a base URL is protected; null when the URL cannot be read. */
export function connection_security(url: string, vpnSuffix: string = VPN_DOMAIN_SUFFIX): string | null {
  let scheme: string;
  try {
    scheme = new URL(url).protocol;
  } catch {
    return null;
  }
  if (scheme === "https:") return "encrypted (HTTPS)";
  return is_vpn_host(host_name(url) ?? "", vpnSuffix) ? "encrypted by Tailscale" : "not encrypted";
}
