// What the USB dialog says about devices, shares and the remote computer's importer, derived from
// their records. Pure functions only.

export type UsbShareState = "connecting" | "connected" | "disconnecting" | "disconnected" | "failed";

/** One share session this page started; memory only, so a reloaded page knows none. */
export interface UsbShare {
  sessionId: string;
  machineId: string;
  base: string;
  busId: string;
  name: string;
  state: UsbShareState;
  reason?: string;
  localBusId?: string;
}

/** A USB device plugged into this computer, as the native side lists it. */
export interface UsbDeviceEntry {
  busId: string;
  name: string;
  manufacturer: string | null;
  vendorId: number;
  productId: number;
  serialNumber: string | null;
  unavailable: string | null;
  shared: boolean;
}

/** Whether the remote computer can attach shared devices, and what it says about that. */
export interface UsbImporter {
  ready: boolean;
  detail: string;
}

export function is_active(share: UsbShare): boolean {
  return share.state === "connecting" || share.state === "connected" || share.state === "disconnecting";
}

const hex4 = (n: number) => n.toString(16).padStart(4, "0");

/** "Maker · 1209:0001", or the ids alone without a manufacturer. */
export function device_label(device: Pick<UsbDeviceEntry, "manufacturer" | "vendorId" | "productId">): string {
  const ids = `${hex4(device.vendorId)}:${hex4(device.productId)}`;
  return device.manufacturer ? `${device.manufacturer} · ${ids}` : ids;
}

export function share_state_label(share: Pick<UsbShare, "state" | "localBusId">): string {
  switch (share.state) {
    case "connecting":
      return "Connecting…";
    case "connected":
      return share.localBusId ? `Shared · ${share.localBusId} on the computer` : "Shared";
    case "disconnecting":
      return "Stopping…";
    case "disconnected":
      return "Stopped";
    case "failed":
      return "Failed";
    default:
      // The daemon's own words for a state this page does not know.
      return String(share.state);
  }
}

/** The reason worth showing: "released" is how every stop ends, so it says nothing. */
export function shown_reason(share: Pick<UsbShare, "reason">): string | undefined {
  return share.reason && share.reason !== "released" ? share.reason : undefined;
}

export function share_status_line(share: Pick<UsbShare, "state" | "localBusId" | "reason">): string {
  const reason = shown_reason(share);
  const label = share_state_label(share);
  return reason ? `${label}: ${reason}` : label;
}

export const IMPORTER_NOT_READY = "the computer cannot import USB devices yet";

/** Why a device row cannot be shared; empty when it can. */
export function share_blocker(device: Pick<UsbDeviceEntry, "shared" | "unavailable">, importer: UsbImporter | undefined): string {
  if (device.shared) return "Already shared";
  if (device.unavailable) return device.unavailable;
  if (importer && !importer.ready) return IMPORTER_NOT_READY;
  return "";
}

/**
 * An importer detail such as "The usbip tools are missing: run `sudo apt install usbip`" parted
 * into the sentence and the command to run; without backticks it is all message.
 */
export function split_importer_detail(detail: string): { message: string; command?: string } {
  const found = /`([^`]*)`/.exec(detail);
  if (!found) return { message: detail };
  // "Sentence: run `cmd`" must leave the sentence alone, so the punctuation before the word goes too.
  const message = detail
    .slice(0, found.index)
    .replace(/[:,]?\s*$/, "")
    .replace(/(?<![^\s:,])(?:run|with)\s*$/i, "")
    .replace(/[:,]?\s*$/, "")
    .trim();
  return { message, command: found[1] };
}
