import { invoke, shell_present } from "../bridge/shell";

export type Permission = "granted" | "denied" | "default";

/** The web view's permission for system notifications; "denied" where it has none at all. */
export function notification_permission(): Permission {
  if (!notifications_supported()) return "denied";
  return Notification.permission as Permission;
}

export function notifications_supported(): boolean {
  return typeof Notification !== "undefined" && typeof Notification.requestPermission === "function";
}

/** Asks the system (through the shell, in the program) and gives its answer. */
export async function ask_permission(): Promise<Permission> {
  if (!notifications_supported()) return "denied";
  try {
    return (await Notification.requestPermission()) as Permission;
  } catch {
    return notification_permission();
  }
}

/**
 * In the desktop app the program itself keeps a refusal (the system has no setting for it), so it
 * can forget it: the web view asks again only once it starts anew, at the next start.
 */
export function refusal_kept_by_app(): boolean {
  return shell_present();
}

export async function forget_refusal(): Promise<void> {
  await invoke("plugin:notification|forget_refusal");
}

export const DENIED_BY_SYSTEM = "Turned off for Qel in System Settings";
export const DENIED_BY_APP = "Turned off for Qel. Qel keeps this choice itself, not your system's settings.";
export const ASKS_AT_NEXT_START = "Qel asks again the next time it starts.";
