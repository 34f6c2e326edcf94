import { invoke, is_mac, shell_present } from "./shell";

// Every native facility the page uses, each with what stands in for it in a plain browser.

export const PREVIEW_CREDENTIAL_LABEL = "In memory (browser preview)";

export interface SecretStorageInfo {
  backend: "keyring" | "file";
  path: string | null;
}

/** Where pairing tokens are kept; null in the preview, where they live in memory only. */
export async function secret_storage_info(): Promise<SecretStorageInfo | null> {
  if (!shell_present()) return null;
  return invoke<SecretStorageInfo>("secret_storage_info");
}

/** Clipboard text: the native command in the shell, else the web view's own clipboard reading. */
export async function read_clipboard_text(): Promise<string> {
  if (shell_present()) return invoke<string>("clipboard_read_text");
  const clipboard = (globalThis as { navigator?: Navigator }).navigator?.clipboard;
  if (!clipboard || typeof clipboard.readText !== "function") return "";
  return clipboard.readText();
}

export interface SystemProxy {
  enabled: boolean;
  bypass: string[];
}

/** The system proxy; none known in the preview (and so no proxy warning). */
export async function system_proxy(): Promise<SystemProxy | null> {
  if (!shell_present()) return null;
  return invoke<SystemProxy>("system_proxy");
}

export interface LocalStatus {
  supported: boolean;
  running?: boolean;
  binary?: string | null;
  configured?: boolean;
  home?: string | null;
  health?: unknown;
  [key: string]: unknown;
}

/** This computer's daemon status; absent in the preview, which counts as not supported. */
export async function local_status(): Promise<LocalStatus | null> {
  if (!shell_present()) return null;
  return invoke<LocalStatus>("local_status");
}

/** Updates are only looked for inside the desktop app. */
export function updates_available(): boolean {
  return shell_present();
}

/** USB devices can only be lent from inside the desktop app; the preview hides the USB button. */
export function usb_available(): boolean {
  return shell_present();
}

/** Left inset beside the window buttons, needed only inside the shell on a Mac. */
export function window_buttons_inset(): number {
  return shell_present() && is_mac() ? 78 : 0;
}

/** Inside the shell on a Mac the window background shows through the page. */
export function apply_window_frame(root: HTMLElement): void {
  if (shell_present() && is_mac()) root.classList.add("vibrancy");
}
