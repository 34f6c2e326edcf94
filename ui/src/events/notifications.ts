import type { Session } from "../conversations/types";
import type { NotifyPrefs } from "../stores/app-state";
import { own } from "../stores/records";
import type { SessionSource } from "./waiting";
import type { AppStore } from "../stores/app-store";
import { show_conversation } from "../frame/navigation";

export type NotificationKind = "needs" | "done" | "failed";

export interface NotificationEvent {
  kind: NotificationKind;
  machineId: string;
  session: Session;
}

interface Seen {
  waiting: boolean;
  active: boolean;
}

/** What a conversation was last seen as, per computer; lives as long as the page. */
export type Snapshot = Map<string, Seen>;

/**
 * Compares every conversation with the snapshot and takes its new state into it. A conversation
 * seen for the first time raises nothing, so a page load never replays old news.
 */
export function detect(snapshot: Snapshot, sources: readonly SessionSource[]): NotificationEvent[] {
  const events: NotificationEvent[] = [];
  for (const { machineId, sessions } of sources) {
    for (const session of sessions) {
      const key = `${machineId}/${session.id}`;
      const now: Seen = { waiting: session.waiting === true, active: !!session.activeTaskId };
      const before = snapshot.get(key);
      snapshot.set(key, now);
      if (!before) continue;
      if (now.waiting && !before.waiting) events.push({ kind: "needs", machineId, session });
      else if (before.active && !now.active && session.status === "succeeded") events.push({ kind: "done", machineId, session });
      else if (before.active && !now.active && session.status === "failed") events.push({ kind: "failed", machineId, session });
    }
  }
  return events;
}

/** A computer set to "needs" only tells about questions; every kind can be switched off. */
export function wanted(event: NotificationEvent, notify: NotifyPrefs): boolean {
  if (!notify[event.kind]) return false;
  return event.kind === "needs" || (own(notify.computers, event.machineId) ?? "all") === "all";
}

export const NOTIFICATION_LABELS: Record<NotificationKind, string> = { needs: "Needs you", done: "Done", failed: "Failed" };

export const notification_text = (event: NotificationEvent): string => `${NOTIFICATION_LABELS[event.kind]} · ${event.session.title ?? ""}`;

/** What changes of a source can raise a notification; anything else is not worth a comparison. */
export function signature(sources: readonly SessionSource[]): string {
  return sources
    .map((s) => `${s.machineId}:${s.sessions.map((x) => `${x.id},${x.waiting ? 1 : 0},${x.activeTaskId ? 1 : 0},${x.status ?? ""}`).join(";")}`)
    .join("|");
}

export const window_title = (waiting: number): string => (waiting > 0 ? `(${waiting}) Qel` : "Qel");

/**
 * "Open" on a notification. A toast or system notification can outlive its computer (removed in
 * the meantime); opening it then would select a computer that no longer exists, so it does nothing.
 */
export function open_notified(app: AppStore, event: NotificationEvent): void {
  if (!app.state.machines.some((m) => m.id === event.machineId)) return;
  show_conversation(app, event.machineId, event.session.id);
}
