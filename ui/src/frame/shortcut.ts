import { is_mac } from "../bridge/shell";

/** The text of a shortcut: "⇧⌘B" on a Mac, "Ctrl+Shift+B" elsewhere. */
export function shortcut_label(key: string, shift = false, mac = is_mac()): string {
  if (mac) return `${shift ? "⇧" : ""}⌘${key}`;
  return `Ctrl+${shift ? "Shift+" : ""}${key}`;
}

/** The modifier alone. */
export function mod_label(mac = is_mac()): string {
  return mac ? "⌘" : "Ctrl";
}
