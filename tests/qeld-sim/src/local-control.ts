// What qeld answers on its local control interface, which only programs on the same computer reach:
// the paired devices and their revocation, withdrawing a shown invitation, and (on a Mac) the
// system permissions it needs. The simulated daemon serves it over HTTP so the app's views of this
// computer's daemon can be tried against it.

type Json = Record<string, unknown>;

export interface LocalPermission {
  name: string;
  label: string;
  state: string;
  required: boolean;
  detail: string;
  settings: string;
}

const PANE = "x-apple.systempreferences:com.apple.preference.security";

export function default_permissions(): LocalPermission[] {
  return [
    { name: "screenRecording", label: "Screen & System Audio Recording", state: "granted", required: true, detail: "", settings: `${PANE}?Privacy_ScreenCapture` },
    { name: "accessibility", label: "Accessibility", state: "missing", required: true, detail: "qeld is not allowed to control this Mac", settings: `${PANE}?Privacy_Accessibility` },
    { name: "localNetwork", label: "Local Network", state: "granted", required: false, detail: "", settings: `${PANE}?Privacy_LocalNetwork` },
    { name: "files", label: "Desktop, Documents and Downloads folders", state: "granted", required: false, detail: "", settings: `${PANE}?Privacy_FilesAndFolders` },
  ];
}

export class LocalControl {
  permissions: LocalPermission[] = default_permissions();
  /** What asking for a permission does: the state it moves to, or "fail" for a refused request. */
  askResult = "restart";
  /** Devices whose access was removed, by client id. */
  revoked = new Map<string, { name: string; at: number }>();
  /** Names of permissions asked for, in order. */
  asked: string[] = [];

  reset(): void {
    this.permissions = default_permissions();
    this.askResult = "restart";
    this.revoked.clear();
    this.asked = [];
  }

  /** Asking moves the permission on, as the system's prompt would; false when the request fails. */
  ask(name: string): boolean | null {
    const permission = this.permissions.find((p) => p.name === name);
    if (!permission) return null;
    this.asked.push(name);
    if (this.askResult === "fail") return false;
    permission.state = this.askResult;
    return true;
  }

  /** The daemon restarted: permissions that waited for it are in force. */
  restarted(): void {
    for (const p of this.permissions) if (p.state === "restart") p.state = "granted";
  }

  report(): Json {
    return { permissions: this.permissions, askResult: this.askResult, asked: this.asked, revoked: Object.fromEntries(this.revoked) };
  }
}
