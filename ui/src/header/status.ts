import type { Health } from "../daemon/health";
import type { SyncState } from "../conversations/types";
import { computer_status as full_status, type ComputerStatus } from "../computer-settings/status";

export type StatusTone = "warning" | "offline" | "success" | "unknown";

const TONE: Record<ComputerStatus["dot"], StatusTone> = { warning: "warning", off: "offline", ok: "success", danger: "warning" };

/**
 * The header's reading of the computer status: the same rule, with the calm states ("Checking…",
 * "Online") left to the dot alone.
 */
export function computer_status(input: { needsPairing: boolean; healthFailed: boolean; health: Health | null | undefined }): { text: string; tone: StatusTone } {
  const status = full_status(input);
  if (!input.needsPairing && !input.healthFailed && !input.health) return { text: "", tone: "unknown" };
  return { text: status.dot === "warning" || status.dot === "danger" || input.healthFailed ? status.text : "", tone: TONE[status.dot] };
}

/** The other agents this conversation works with, by name, without blanks, repeats or itself. */
export function collaborators(requests: readonly { from?: string; fromName?: string; toName?: string }[], sessionId: string | null, ownHandle: string | undefined): string[] {
  const names: string[] = [];
  for (const r of requests) {
    const name = (r.from === sessionId ? r.toName : r.fromName)?.replace(/^@/, "") ?? "";
    if (!name || name === ownHandle || names.includes(name)) continue;
    names.push(name);
  }
  return names;
}

/** The text a rename commits, or null when nothing should be sent. */
export function rename_commit(typed: string, current: string | undefined): string | null {
  const title = typed.trim();
  return title && title !== (current ?? "") ? title : null;
}

export type SyncLineKind = "" | "syncing" | "offline" | "failed";

/**
 * What the sync line beside the title says. Whether the computer answers comes first: while the
 * store knows that it does not, the line says offline as the computer's status beside it does,
 * whatever a sync tried meanwhile (a recovery that a window focus asked for, one already on its way).
 */
export function sync_line(store: { sync: SyncState; reachable: boolean; history: boolean; turns: number }): { kind: SyncLineKind; text: string } {
  if (!store.reachable || store.sync === "offline") {
    return { kind: "offline", text: store.turns > 0 && store.history ? "Offline · showing saved copy" : "Offline" };
  }
  if (store.sync === "syncing") return { kind: "syncing", text: "Syncing…" };
  if (store.sync === "failed") return { kind: "failed", text: "Couldn't sync ·" };
  return { kind: "", text: "" };
}
