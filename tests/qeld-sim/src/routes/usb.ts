import type { IncomingMessage } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocketServer, type RawData, type WebSocket } from "ws";
import { send_error, send_json, type Route } from "../http.ts";
import type { SimState } from "../state.ts";
import { BUSY_MESSAGE, type UsbSession } from "../usb/state.ts";
import { import_and_loopback } from "../usb/usbip.ts";

// Lending a USB device to the simulated computer: the importer's readiness, share sessions, and
// each session's tunnel, on which this daemon plays the importing computer against Qel's exporter.

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});
const is_id = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 0 && (v as number) <= 0xffff;

/** What the importing computer checks on every tunnel: every size class of the bulk loopback. */
export const LOOPBACK_LENGTHS = [1, 512, 4096, 65536];
/** How long the importer waits for one exporter reply; generous for a loaded test machine. */
const REPLY_WAIT_MS = 30_000;

export const usb_routes: Route[] = [
  {
    method: "GET",
    path: "/usb",
    handler: (_req, res, sim) => send_json(res, 200, { importer: sim.usb.importer }),
  },
  {
    method: "POST",
    path: "/usb/sessions",
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      const serial = body.serialNumber ?? null;
      if (typeof body.busId !== "string" || body.busId === "" || typeof body.name !== "string" ||
          !is_id(body.vendorId) || !is_id(body.productId) || (serial !== null && typeof serial !== "string")) {
        return send_error(res, 400, "busId, name, vendorId and productId are required", "bad_request");
      }
      if (!sim.usb.importer.ready) {
        return send_error(res, 409, `${sim.computerName} can't use shared USB devices yet`, "usb_unavailable");
      }
      const session = sim.usb.new_session({
        busId: body.busId, name: body.name, vendorId: body.vendorId, productId: body.productId, serialNumber: serial,
      });
      send_json(res, 201, { id: session.id, state: session.state });
    },
  },
  {
    method: "DELETE",
    path: "/usb/sessions/:id",
    handler: (req, res, sim) => {
      const session = sim.usb.sessions.get(req.path.split("/")[3]);
      if (!session || session.released) return send_error(res, 404, "no such USB session", "not_found");
      const force = req.query.get("force") === "true";
      if (sim.usb.busy !== null && !force) return send_error(res, 409, sim.usb.busy, "usb_busy");
      session.released = { force };
      // Detached here; the tunnel stays until Qel closes it.
      sim.usb.tell(session, "disconnected", "released");
      send_json(res, 200, { ok: true });
    },
  },
];

export const usb_control_routes: Route[] = [
  {
    method: "GET",
    path: "/__sim/usb",
    open: true,
    handler: (_req, res, sim) => send_json(res, 200, usb_report(sim)),
  },
  {
    // {importer?: {ready, detail}, refuse?, stall?, busy?: true | message | null}
    method: "PUT",
    path: "/__sim/usb",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      const usb = sim.usb;
      if ("importer" in body) usb.importer = { ...usb.importer, ...obj(body.importer) } as typeof usb.importer;
      if ("refuse" in body) usb.refuse = body.refuse === true;
      if ("stall" in body) usb.stall = body.stall === true;
      if ("busy" in body) usb.busy = body.busy === true ? BUSY_MESSAGE : typeof body.busy === "string" ? body.busy : null;
      send_json(res, 200, usb_report(sim));
    },
  },
];

function usb_report(sim: SimState) {
  const { importer, refuse, stall, busy } = sim.usb;
  return { importer, refuse, stall, busy, sessions: [...sim.usb.sessions.values()] };
}

const wss = new WebSocketServer({ noServer: true });

/**
 * The upgrade to a session's tunnel (GET /usb/sessions/{id}/tunnel). Answers false for other paths,
 * which the caller then refuses.
 */
export function usb_upgrade(sim: SimState, authorized: boolean, raw: IncomingMessage, socket: Duplex, head: Buffer): boolean {
  const match = /^\/usb\/sessions\/([^/]+)\/tunnel$/.exec(new URL(raw.url ?? "/", "http://sim").pathname);
  if (!match) return false;
  const refuse = (status: string) => {
    socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
  };
  if (!authorized) return refuse("401 Unauthorized"), true;
  const session = sim.usb.sessions.get(match[1]);
  if (!session || session.released) return refuse("404 Not Found"), true;
  if (sim.usb.refuse) {
    session.tunnel = "refused";
    return refuse("403 Forbidden"), true;
  }
  wss.handleUpgrade(raw, socket, head, (ws) => void run_tunnel(sim, session, ws));
  return true;
}

async function run_tunnel(sim: SimState, session: UsbSession, ws: WebSocket): Promise<void> {
  sim.usb.sockets.set(session.id, ws);
  session.tunnel = "open";
  const frames: Buffer[] = [];
  let waiting: ((frame: Buffer | null) => void) | null = null;
  let ended = false;
  ws.on("message", (data: RawData, binary: boolean) => {
    if (!binary) return;
    const frame = Array.isArray(data) ? Buffer.concat(data) : Buffer.from(data as Buffer);
    if (waiting) {
      const w = waiting;
      waiting = null;
      w(frame);
    } else frames.push(frame);
  });
  ws.on("close", () => {
    ended = true;
    waiting?.(null);
    sim.usb.sockets.delete(session.id);
    session.tunnel = "closed";
    session.closedBy ??= "qel";
    if (session.state !== "failed") session.state = "disconnected";
  });
  const next = () =>
    new Promise<Buffer | null>((resolve) => {
      if (frames.length) return resolve(frames.shift()!);
      if (ended) return resolve(null);
      const timer = setTimeout(() => {
        waiting = null;
        resolve(null);
      }, REPLY_WAIT_MS);
      waiting = (frame) => {
        clearTimeout(timer);
        resolve(frame);
      };
    });

  if (sim.usb.stall) return;
  sim.usb.tell(session, "connecting");
  const report = await import_and_loopback((frame) => ws.send(frame), next, session.busId, LOOPBACK_LENGTHS);
  session.loopback = report;
  if (ended) return;
  if (report.ok) {
    sim.usb.tell(session, "connected", null, sim.usb.next_local_bus_id());
  } else {
    sim.usb.tell(session, "failed", `The computer could not attach the device: ${report.error}`);
    session.closedBy = "sim";
    ws.close();
  }
}
