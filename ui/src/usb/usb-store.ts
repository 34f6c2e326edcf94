import { log as app_log, type LogKind } from "../bridge/app-log";
import type { Unlisten } from "../bridge/shell";
import { daemon_fetch, json_body, UnauthorizedError } from "../daemon/client";
import { ApiError } from "../daemon/errors";
import { Store } from "../stores/store";
import { native_usb, type UsbNative, type UsbShareEvent } from "./native";
import { is_active, type UsbDeviceEntry, type UsbImporter, type UsbShare, type UsbShareState } from "./texts";

// The shares this page started: created on the computer's daemon, carried by the native tunnel,
// followed through the native "usb-share" event, and ended on the daemon before the tunnel closes.

export type UsbShares = ReadonlyMap<string, UsbShare>;

/** A stop the daemon refused because the device is in use over there; forcing may lose writes. */
export class UsbBusyError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "UsbBusyError";
  }
}

/** How long the daemon gets to detach the device before the tunnel is closed under it. */
export const STOP_GRACE_MS = 5_000;

const trim_slash = (base: string) => base.replace(/\/+$/, "");

async function error_of(response: Response): Promise<ApiError> {
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    body = undefined;
  }
  const record = typeof body === "object" && body !== null ? (body as Record<string, unknown>) : {};
  const message = typeof record.error === "string" && record.error !== "" ? record.error : `qeld answered ${response.status}`;
  return new ApiError(message, response.status, typeof record.code === "string" ? record.code : undefined);
}

const ok = (response: Response) => response.status >= 200 && response.status <= 299;

/** GET /usb: whether the computer can import devices. */
export async function get_usb_importer(base: string, signal?: AbortSignal): Promise<UsbImporter> {
  const response = await daemon_fetch(base, `${trim_slash(base)}/usb`, { signal });
  if (!ok(response)) throw new Error(`qeld answered ${response.status}`);
  const body = (await response.json()) as { importer?: Partial<UsbImporter> };
  return { ready: body.importer?.ready === true, detail: typeof body.importer?.detail === "string" ? body.importer.detail : "" };
}

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));

export class UsbStore extends Store<UsbShares> {
  private listening: Promise<Unlisten> | null = null;

  constructor(
    private readonly native: UsbNative = native_usb,
    private readonly log: (text: string, kind?: LogKind) => void = app_log,
  ) {
    super(new Map());
  }

  get shares(): UsbShares {
    return this.current;
  }

  /** Follows the native events for the life of the page; only inside the desktop app. */
  async start(): Promise<void> {
    this.listening ??= this.native.listen((event) => this.on_event(event));
    await this.listening;
  }

  on_event(event: UsbShareEvent): void {
    if (!this.current.has(event.sessionId)) return;
    this.patch(event.sessionId, {
      state: event.state,
      reason: event.reason ?? undefined,
      localBusId: event.localBusId ?? undefined,
    });
    if (event.state === "failed") this.log(`USB share ${event.sessionId}: ${event.reason ?? "failed"}`, "error");
  }

  async share(machineId: string, addressId: string, base: string, device: UsbDeviceEntry): Promise<void> {
    const response = await daemon_fetch(
      base,
      `${trim_slash(base)}/usb/sessions`,
      json_body("POST", {
        busId: device.busId,
        name: device.name,
        vendorId: device.vendorId,
        productId: device.productId,
        ...(device.serialNumber != null ? { serialNumber: device.serialNumber } : {}),
      }),
    );
    if (!ok(response)) throw await error_of(response);
    const answer = read_session(await response.json().catch(() => null));
    if (typeof answer === "string") {
      this.log(`USB share of ${device.name}: ${answer}`, "error");
      throw new Error(answer);
    }

    const next = new Map(this.current);
    for (const [id, old] of next) {
      if (old.machineId === machineId && old.busId === device.busId && !is_active(old)) next.delete(id);
    }
    next.set(answer.id, {
      sessionId: answer.id,
      machineId,
      base,
      busId: device.busId,
      name: device.name,
      state: answer.state,
    });
    this.replace(next);

    try {
      await this.native.share({ addressId, baseUrl: base, sessionId: answer.id, busId: device.busId });
    } catch (error) {
      this.patch(answer.id, { state: "failed", reason: message_of(error) });
      void this.release(base, answer.id, false).catch(() => {});
    }
  }

  async stop(sessionId: string, force = false): Promise<void> {
    const share = this.current.get(sessionId);
    // An ended share has nothing left to release: its row would wait for an event that never comes.
    if (!share || !is_active(share)) return;
    const before = share.state;
    this.patch(sessionId, { state: "disconnecting" });
    // An event that arrived during the request is newer than the state read before it.
    const put_back = () => {
      if (this.current.get(sessionId)?.state === "disconnecting") this.patch(sessionId, { state: before });
    };

    let response: Response;
    try {
      response = await this.release(share.base, sessionId, force);
    } catch (error) {
      if (error instanceof UnauthorizedError) {
        put_back();
        throw error;
      }
      this.log(`USB release over the API failed, closing the tunnel: ${message_of(error)}`, "error");
      void this.native.stop(sessionId).catch(() => {});
      return;
    }
    if (!ok(response) && response.status !== 404) {
      const error = await error_of(response);
      put_back();
      throw error.code === "usb_busy" ? new UsbBusyError(error.message) : error;
    }
    // The daemon detaches the device first; the tunnel closes a little later.
    setTimeout(() => void this.native.stop(sessionId).catch(() => {}), STOP_GRACE_MS);
  }

  dismiss(sessionId: string): void {
    if (!this.current.has(sessionId)) return;
    const next = new Map(this.current);
    next.delete(sessionId);
    this.replace(next);
  }

  private release(base: string, sessionId: string, force: boolean): Promise<Response> {
    const url = `${trim_slash(base)}/usb/sessions/${sessionId}${force ? "?force=true" : ""}`;
    return daemon_fetch(base, url, { method: "DELETE" });
  }

  /** Merges fields into a known share; an unknown one is left alone. */
  private patch(sessionId: string, fields: Partial<UsbShare>): void {
    const share = this.current.get(sessionId);
    if (!share) return;
    const next = new Map(this.current);
    const merged: UsbShare = { ...share, ...fields };
    if (merged.reason === undefined) delete merged.reason;
    if (merged.localBusId === undefined) delete merged.localBusId;
    next.set(sessionId, merged);
    this.replace(next);
  }
}

const SHARE_STATES: readonly UsbShareState[] = ["connecting", "connected", "disconnecting", "disconnected", "failed"];

/**
 * The daemon's answer to a new session: without an id there is no session to hand to the tunnel
 * or to delete later (the text says so); a state it does not name is one that has just begun.
 */
function read_session(body: unknown): { id: string; state: UsbShareState } | string {
  const record = typeof body === "object" && body !== null ? (body as Record<string, unknown>) : {};
  if (typeof record.id !== "string" || record.id === "") return "qeld answered without a session id";
  const state = SHARE_STATES.find((s) => s === record.state) ?? "connecting";
  return { id: record.id, state };
}

/** The page's one store of shares. */
export const usbStore = new UsbStore();

/** Active shares, of one computer or of all. */
export function active_shares(shares: UsbShares, machineId?: string): UsbShare[] {
  return [...shares.values()].filter((s) => is_active(s) && (machineId === undefined || s.machineId === machineId));
}
