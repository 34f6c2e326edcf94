import { invoke, listen, type Unlisten } from "../bridge/shell";
import type { UsbDeviceEntry, UsbShareState } from "./texts";

// The native side of USB sharing: it lists this computer's devices and carries each share's
// tunnel. Outside the desktop app there is none, and sharing is offered nowhere.

/** The payload of the native "usb-share" event. */
export interface UsbShareEvent {
  sessionId: string;
  state: UsbShareState;
  reason: string | null;
  localBusId: string | null;
}

export interface UsbShareRequest {
  addressId: string;
  baseUrl: string;
  sessionId: string;
  busId: string;
}

export interface UsbNative {
  devices(): Promise<UsbDeviceEntry[]>;
  share(request: UsbShareRequest): Promise<void>;
  stop(sessionId: string): Promise<void>;
  listen(handler: (event: UsbShareEvent) => void): Promise<Unlisten>;
}

export const native_usb: UsbNative = {
  devices: () => invoke<UsbDeviceEntry[]>("usb_devices"),
  share: async (request) => void (await invoke("usb_share", { ...request })),
  stop: async (sessionId) => void (await invoke("usb_stop", { sessionId })),
  listen: (handler) => listen<UsbShareEvent>("usb-share", (event) => handler(event.payload)),
};

