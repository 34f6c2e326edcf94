import type { LocalStatus } from "../bridge/preview";
import { MAC_PERMISSIONS } from "../computer-settings/issues";
import type { Health } from "../daemon/health";

// The texts and decisions of this computer's daemon views, kept apart from the views.

export const LOCAL_BIN_SUFFIX = "/.local/bin/qeld";

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);
const without_slash = (home: string | null | undefined) => (home ?? "").replace(/\/+$/, "");

/** The daemon's Health as the local status carries it, when it carries one. */
export function local_health(status: LocalStatus | null | undefined): Health | undefined {
  const health = status?.health;
  return typeof health === "object" && health !== null ? (health as Health) : undefined;
}

const version_parts = (text: string) =>
  text.split(".").slice(0, 3).concat(["0", "0", "0"]).slice(0, 3).map((part) => Number.parseInt(part, 10) || 0);

/** True when `latest` is a later version than `current`, by their first three numbers. */
export function version_newer(latest: string | null | undefined, current: string | null | undefined): boolean {
  if (!latest || !current) return false;
  const a = version_parts(latest);
  const b = version_parts(current);
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] > b[i];
  return false;
}

/** What stopping or restarting would interrupt; empty when no turn runs. */
export const caution_text = (running: number) => (running > 0 ? `Stops ${running} running ${plural(running, "task", "tasks")}` : "");

const with_caution = (caution: string, text: string) => (caution ? `${caution}. ${text}` : text);

export const stop_confirmation = (caution: string) => with_caution(caution, "Phones lose access until qeld starts again. Stop qeld?");
export const restart_confirmation = (caution: string) => `${caution}. Restart qeld?`;
export const uninstall_text = (caution: string) =>
  with_caution(
    caution,
    "Agents stop working on this computer and phones lose access. Settings, pairings and conversations stay in ~/.qeld, so installing it again picks them up.",
  );

/** The service row's detail. */
export function service_text(status: LocalStatus | null | undefined): string {
  if (status?.running) {
    const version = local_health(status)?.version;
    return version ? `Running · ${version}` : "Running";
  }
  return status?.binary ? "Stopped" : "Not set up";
}

export const settings_folder = (home: string | null | undefined) => `${without_slash(home)}/.qeld`;

/** The set-up card's decisions for a local status. */
export function setup_plan(status: LocalStatus) {
  const running = status.running === true;
  const installNeeded = !status.binary && !running;
  const folderShown = installNeeded || (!running && !status.configured);
  const text = running
    ? "qeld, the service that runs your agents, is already running here."
    : status.binary
      ? "qeld, the service that runs your agents, is installed here but stopped."
      : "Qel installs qeld, the service that runs your agents on this computer.";
  const action = running ? "Connect" : installNeeded ? "Install and start" : "Start";
  return { running, installNeeded, folderShown, text, action, folder: `${without_slash(status.home)}/Qel` };
}

export interface ReleaseInfo {
  /** The latest version's name; empty when the answer named none. */
  latest: string;
  canUpgrade: boolean;
  reason?: string;
  /** The daemon's own word on whether a newer version exists, when its release record gave one. */
  newer?: boolean;
}

const text_of = (value: unknown) => (typeof value === "string" ? value.trim() : "");

/** The daemon's release record (GET /maintenance/latest), read field by field. */
export function record_release(record: unknown): ReleaseInfo {
  const r = typeof record === "object" && record !== null ? (record as Record<string, unknown>) : {};
  return {
    latest: text_of(r.latest),
    canUpgrade: r.canUpgrade === true,
    ...(text_of(r.reason) ? { reason: text_of(r.reason) } : {}),
    ...(typeof r.newer === "boolean" ? { newer: r.newer } : {}),
  };
}

/** A version fetched by the local command: the daemon updates itself only where Qel installed it. */
export function local_release(binary: string | null | undefined, latest: unknown): ReleaseInfo {
  const named = text_of(latest);
  if (binary?.endsWith(LOCAL_BIN_SUFFIX)) return { latest: named, canUpgrade: true };
  return { latest: named, canUpgrade: false, reason: `Update it the way it was installed (${binary ?? ""})` };
}

/**
 * Whether the release is newer than the running version, and whether " Update" can install it. A
 * release naming its version is compared with the running one; one naming none is newer only when
 * the daemon says so, and then there is nothing to update to.
 */
export function release_offer(release: ReleaseInfo | null, current: string | undefined): { newer: boolean; update: boolean } {
  if (!release) return { newer: false, update: false };
  const latest = text_of(release.latest);
  const newer = latest ? version_newer(latest, current) : release.newer === true;
  return { newer, update: newer && release.canUpgrade && latest !== "" };
}

const tasks_suffix = (n: number) => (n > 0 ? ` · ${n} ${plural(n, "task", "tasks")} running` : "");

/** The version row's detail once the release is known (the operation text wins while upgrading). */
export function release_text(release: ReleaseInfo | null, current: string | undefined, tasks: number): string {
  if (!release) return "";
  const latest = text_of(release.latest);
  const { newer, update } = release_offer(release, current);
  if (update) return `${latest} available${tasks_suffix(tasks)}`;
  if (newer) return [`${latest || "A newer version"} available`, text_of(release.reason)].filter(Boolean).join(" · ");
  // Up to date only as far as it is known: a release that names no version tells nothing unless
  // the daemon itself said that none is newer.
  return latest || release.newer === false ? "Up to date" : "";
}

export interface PairedDevice {
  id: string;
  name?: string;
  lastSeenAt?: string | null;
  revokedAt?: string | null;
}

export const listed_devices = (clients: unknown): PairedDevice[] =>
  (Array.isArray(clients) ? clients : []).filter((c): c is PairedDevice => !!c && typeof c.id === "string" && !c.revokedAt);

export function last_seen_text(device: PairedDevice): string {
  const at = device.lastSeenAt ? new Date(device.lastSeenAt) : null;
  return at && !Number.isNaN(at.getTime()) ? `Last seen ${at.toLocaleDateString()}` : "Never connected";
}

const two_digits = (n: number) => String(n).padStart(2, "0");

/** The line under the QR code, with the time the invitation runs out when it does. */
export function invitation_text(expiresAt: string | null | undefined): string {
  const at = expiresAt ? new Date(expiresAt) : null;
  const until = at && !Number.isNaN(at.getTime()) ? `, until ${two_digits(at.getHours())}:${two_digits(at.getMinutes())}` : "";
  return `Or paste the link in Qel on another computer. One use${until}.`;
}

export interface LocalPermission {
  name: string;
  label?: string;
  state?: string;
  required?: boolean;
  detail?: string;
  settings?: string;
}

/** Permissions the system lists only once qeld was added by hand in System Settings. */
export const ADDED_BY_HAND = ["screenRecording", "accessibility"];

export const NOT_LISTED_HINT = ". Not in the list? Click + in System Settings and choose qeld, then switch it on.";

export function permission_tone(state: string | undefined): "ok" | "warning" | "danger" | "off" {
  if (state === "granted") return "ok";
  if (state === "restart") return "warning";
  if (state === "missing") return "danger";
  return "off";
}

/** A permission's detail; the Finder link of a missing permission asked for is the view's. */
export function permission_detail(p: LocalPermission, ctx: { asked: boolean; restarting: boolean; waiting: number }): string {
  if (p.state === "missing") return `${p.detail ?? ""}${ctx.asked && ADDED_BY_HAND.includes(p.name) ? NOT_LISTED_HINT : ""}`;
  if (p.state === "restart") {
    if (ctx.restarting) return "Restarting qeld…";
    if (ctx.asked && ctx.waiting > 0) {
      return `Allowed · qeld restarts to use it when ${ctx.waiting} ${plural(ctx.waiting, "task finishes", "tasks finish")}`;
    }
    return "Allowed · applies after qeld restarts";
  }
  return MAC_PERMISSIONS.find((known) => known.key === p.name)?.use ?? p.detail ?? "";
}

/** The two-step confirmation of "Restart now"; none when nothing runs or waits. */
export const restart_now_confirmation = (waiting: number) =>
  waiting > 0 ? `Stops ${waiting} ${plural(waiting, "task", "tasks")} — restart?` : undefined;

/** Asked permissions waiting for a restart, which may happen once no turn runs or waits. */
export function automatic_restart(permissions: LocalPermission[], asked: ReadonlySet<string>): LocalPermission | undefined {
  return permissions.find((p) => p.state === "restart" && asked.has(p.name));
}
