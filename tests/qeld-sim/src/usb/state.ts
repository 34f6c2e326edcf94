import { randomBytes } from "node:crypto";
import type { WebSocket } from "ws";
import type { LoopbackReport } from "./usbip.ts";

export interface Importer {
  ready: boolean;
  detail: string;
}

/** One share session as the daemon keeps it, from POST /usb/sessions on; kept after it ends for tests to read. */
export interface UsbSession {
  id: string;
  busId: string;
  name: string;
  vendorId: number;
  productId: number;
  serialNumber: string | null;
  state: string;
  localBusId: string | null;
  /** "none" until Qel opens the tunnel; "closed" once it is gone. */
  tunnel: "none" | "refused" | "open" | "closed";
  /** Who ended the tunnel: Qel's Close frame, or this side. */
  closedBy: "qel" | "sim" | null;
  /** Set by DELETE: whether it asked to force the detach. */
  released: { force: boolean } | null;
  loopback: LoopbackReport | null;
}

export const DEFAULT_IMPORTER: Importer = { ready: true, detail: "vhci-hcd is loaded" };

/** The default message of a busy device, as a daemon whose computer still has it mounted says it. */
export const BUSY_MESSAGE = "The device is in use on this computer";

/** The USB side of the simulated daemon: the importer, the share sessions and what tests script. */
export class UsbSim {
  importer: Importer = { ...DEFAULT_IMPORTER };
  /** The tunnel upgrade is refused with 403. */
  refuse = false;
  /** The tunnel opens but the daemon never speaks on it. */
  stall = false;
  /** A DELETE without force answers 409 usb_busy with this message. */
  busy: string | null = null;
  sessions = new Map<string, UsbSession>();
  sockets = new Map<string, WebSocket>();
  private attached = 0;

  new_session(fields: Pick<UsbSession, "busId" | "name" | "vendorId" | "productId" | "serialNumber">): UsbSession {
    const session: UsbSession = {
      id: `us${randomBytes(6).toString("hex")}`,
      ...fields,
      state: "connecting",
      localBusId: null,
      tunnel: "none",
      closedBy: null,
      released: null,
      loopback: null,
    };
    this.sessions.set(session.id, session);
    return session;
  }

  /** The bus id the next device attached on this computer gets, as vhci-hcd numbers its ports. */
  next_local_bus_id(): string {
    return `3-${++this.attached}`;
  }

  /** Sends a state message on the session's tunnel, when one is open, and notes the state. */
  tell(session: UsbSession, state: string, reason: string | null = null, localBusId: string | null = null): void {
    session.state = state;
    if (localBusId !== null) session.localBusId = localBusId;
    this.sockets.get(session.id)?.send(JSON.stringify({ t: "state", state, reason, localBusId }));
  }

  reset(): void {
    for (const socket of this.sockets.values()) socket.terminate();
    this.sockets.clear();
    this.sessions.clear();
    this.importer = { ...DEFAULT_IMPORTER };
    this.refuse = false;
    this.stall = false;
    this.busy = null;
    this.attached = 0;
  }
}
