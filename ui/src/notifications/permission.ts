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
