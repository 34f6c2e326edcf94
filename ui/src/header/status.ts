import type { Health } from "../daemon/health";

export type StatusTone = "warning" | "offline" | "success" | "unknown";

/** The status text and dot of a computer, from pairing, the last Health answer and its checks. */
export function computer_status(input: { needsPairing: boolean; healthFailed: boolean; health: Health | null | undefined }): { text: string; tone: StatusTone } {
  if (input.needsPairing) return { text: "Needs pairing", tone: "warning" };
  if (input.healthFailed) return { text: "Offline", tone: "offline" };
  if (!input.health) return { text: "", tone: "unknown" };
  const failing = failing_checks(input.health).length;
  if (failing > 0) return { text: `${failing} issue${failing > 1 ? "s" : ""}`, tone: "warning" };
  return { text: "", tone: "success" };
}

/** A check fails when it says so and does not call itself unknown. */
export function failing_checks(health: Health): string[] {
  return Object.entries(health.checks ?? {})
    .filter(([, check]) => check && check.ok === false && check.unknown !== true)
    .map(([name]) => name);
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
