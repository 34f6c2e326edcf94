import type { Session } from "../conversations/types";

/**
 * A computer's dot and its tooltip, by one order of rules: a computer that stopped answering is
 * offline, whatever the checks of its last answer said.
 */
export function computer_state(c: { pairing: boolean; offline: boolean; attention: boolean; known: boolean }): {
  tone: "warning" | "offline" | "success" | "unknown";
  tooltip: string;
} {
  if (c.pairing) return { tone: "warning", tooltip: "Needs pairing" };
  if (c.offline) return { tone: "offline", tooltip: "Offline" };
  if (c.attention) return { tone: "warning", tooltip: "Needs attention" };
  return { tone: c.known ? "success" : "unknown", tooltip: "Online" };
}

/**
 * Whether a computer's list is folded: as the user left it, else while the computer is offline,
 * except for the selected computer, whose open conversation stays in sight while it is away.
 */
export function folded(stored: boolean | undefined, offline: boolean, selected: boolean): boolean {
  return stored ?? (offline && !selected);
}

export type StatusTone = "needs" | "working" | "queued" | "failed" | "stopped" | "done";

/** What a row's status line says about a conversation; queue positions only where they are known. */
export function status_label(session: Session, position?: number): { tone: StatusTone; text: string } {
  if (session.waiting === true) return { tone: "needs", text: "Needs you" };
  if (session.activeTaskId && session.status === "running") return { tone: "working", text: "Working" };
  if (session.activeTaskId && session.status === "queued") return { tone: "queued", text: typeof position === "number" ? `Queued #${position}` : "Queued" };
  if (session.status === "failed") return { tone: "failed", text: "Failed" };
  if (session.status === "cancelled") return { tone: "stopped", text: "Stopped" };
  return { tone: "done", text: "Done" };
}

/**
 * The rows a computer shows: pinned ones first, then the others, each in list order; archived
 * ones only in the Archived section. Folded to `limit`, every pinned, waiting and open conversation
 * still shows, and the rest fill up to the limit in that order; `hidden` is how many are left out.
 */
export function shown_conversations(
  list: readonly Session[],
  limit: number,
  openId: string | null,
  expanded: boolean,
): { shown: Session[]; hidden: number } {
  const live = list.filter((s) => !s.archived);
  const ordered = [...live.filter((s) => s.pinned), ...live.filter((s) => !s.pinned)];
  if (expanded || ordered.length <= limit) return { shown: ordered, hidden: 0 };
  const keep = new Set(ordered.filter((s) => s.pinned || s.waiting === true || s.id === openId).map((s) => s.id));
  for (const s of ordered) {
    if (keep.size >= limit) break;
    keep.add(s.id);
  }
  const shown = ordered.filter((s) => keep.has(s.id));
  return { shown, hidden: ordered.length - shown.length };
}

export type DesktopState = "starting" | "running" | "asleep" | "waking" | "closing" | "closed" | "failed";
const DESKTOP_STATES: readonly string[] = ["starting", "running", "asleep", "waking", "closing", "closed", "failed"];

/** A conversation's own desktop, as far as the sidebar uses it. */
export interface Desktop {
  sessionId: string;
  state: DesktopState;
  memoryBytes?: number;
  [key: string]: unknown;
}

export interface Desktops {
  desktops: Desktop[];
  memory?: unknown;
  disk?: unknown;
}

export function read_desktop(value: unknown): Desktop | null {
  if (typeof value !== "object" || value === null) return null;
  const d = value as Record<string, unknown>;
  if (typeof d.sessionId !== "string" || d.sessionId === "" || !DESKTOP_STATES.includes(d.state as string)) return null;
  return d as Desktop;
}

const by_memory = (a: Desktop, b: Desktop) => (b.memoryBytes ?? 0) - (a.memoryBytes ?? 0);

export function read_desktops(value: unknown): Desktops {
  const record = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const list = Array.isArray(record.desktops) ? record.desktops.map(read_desktop).filter((d): d is Desktop => d !== null) : [];
  return { ...record, desktops: list.sort(by_memory) };
}

/** A "desktop" event: its conversation's record replaced, a closed one removed, largest first. */
export function merge_desktop(current: Desktops | undefined, value: unknown): Desktops | undefined {
  const desktop = read_desktop(value);
  if (!desktop) return current;
  const rest = (current?.desktops ?? []).filter((d) => d.sessionId !== desktop.sessionId);
  const desktops = desktop.state === "closed" ? rest : [...rest, desktop].sort(by_memory);
  return { ...current, desktops };
}

/** How the sidebar sees a desktop: running, asleep, or as good as none. */
export function desktop_presence(desktop: Desktop | undefined): "running" | "asleep" | null {
  if (!desktop) return null;
  if (desktop.state === "starting" || desktop.state === "running" || desktop.state === "waking") return "running";
  return desktop.state === "asleep" ? "asleep" : null;
}
