import { createHash, randomBytes } from "node:crypto";
import type { IncomingMessage, Server } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocketServer, type WebSocket } from "ws";
import { send_error, send_json, type Route } from "../http.ts";
import type { SimState } from "../state.ts";
import { answer_offer, type Peer } from "../webrtc.ts";
import { LiveEncoder, snapshot_jpeg, stop_spare_encoders, warm_encoder, type AccessUnit, type EncoderOptions, type Rgb } from "../desktop.ts";

// The live desktop: stream sessions, the WebSocket that carries H.264 frames and takes input, and
// screen snapshots. Everything a page sends is recorded for the tests.

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});
const num = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

export interface StreamSession {
  id: string;
  ticket: string;
  maxWidth: number;
  maxHeight: number;
  quality: string;
  sessionId: string | null;
  offer: string;
  audio: boolean;
  deleted: boolean;
  /** The WebRTC peer answering the offer, with its own encoder. */
  peer?: { peer: Peer; encoder: LiveEncoder | null; stats: NodeJS.Timeout };
}

interface Socket {
  ws: WebSocket;
  session: StreamSession;
  encoder: LiveEncoder;
  sent: Map<number, number>;
  rttMs: number;
  bytes: number;
}

/** The live desktop's state, reset with the rest of the simulated daemon. */
export class LiveSim {
  /** The desktop's own size; the stream is scaled down to fit what the page asks for. */
  width = 1280;
  height = 720;
  fps = 30;
  colour: Rgb = { r: 32, g: 160, b: 96 };
  /** Sent as X-Qel-Desktop-State with snapshots. */
  desktopState = "awake";
  /** False: POST /stream answers without a WebSocket ticket. */
  websocket = true;
  /** "on": offers are answered; "blocked": answered, but connectivity checks go unanswered; "off": no answer. */
  webrtc: "on" | "blocked" | "off" = "on";
  /** False: the stream keeps the desktop's own size whatever the page asks (for measurements). */
  scale = true;
  /** Stops the frames (the socket stays open) so a page never sees a picture. */
  paused = false;
  sessions = new Map<string, StreamSession>();
  sockets = new Set<Socket>();
  /** Text messages from pages in arrival order (input, pointer, resize, keyframe; acks only counted). */
  received: Json[] = [];
  acks = 0;
  keyframeRequests = 0;
  keyframesSent = 0;
  framesSent = 0;
  snapshots = { full: 0, notModified: 0 };

  reset(): void {
    for (const s of this.sockets) this.drop(s, 1001, "");
    for (const session of this.sessions.values()) end_peer(session);
    Object.assign(this, new LiveSim());
  }

  /** Stops everything, waiting encoders included. */
  close(): void {
    this.reset();
    stop_spare_encoders();
  }

  encoder_options(session: Pick<StreamSession, "quality">, width: number, height: number): EncoderOptions {
    const bitrateKbps = session.quality === "low" ? 1000 : 3000;
    return { width, height, fps: this.fps, colour: this.colour, gop: this.fps * 2, bitrateKbps };
  }

  drop(s: Socket, code: number, reason: string): void {
    s.encoder.stop();
    this.sockets.delete(s);
    if (s.ws.readyState === s.ws.OPEN || s.ws.readyState === s.ws.CONNECTING) s.ws.close(code, reason);
  }

  /** The stream size: the desktop scaled to fit the asked bounds, even numbers. */
  fit(maxWidth: number, maxHeight: number): { width: number; height: number } {
    const scale = this.scale ? Math.min(1, maxWidth > 0 ? maxWidth / this.width : 1, maxHeight > 0 ? maxHeight / this.height : 1) : 1;
    const even = (n: number) => Math.max(16, Math.floor((n * scale) / 2) * 2);
    return { width: even(this.width), height: even(this.height) };
  }

  summary(): Json {
    return {
      sessions: [...this.sessions.values()].map(({ ticket: _t, peer, ...rest }) => ({ ...rest, webrtc: peer ? peer.peer.connected() : null })),
      sockets: this.sockets.size,
      received: this.received,
      acks: this.acks,
      keyframeRequests: this.keyframeRequests,
      keyframesSent: this.keyframesSent,
      framesSent: this.framesSent,
      snapshots: this.snapshots,
    };
  }
}

function end_peer(session: StreamSession): void {
  if (!session.peer) return;
  clearInterval(session.peer.stats);
  session.peer.encoder?.stop();
  session.peer.peer.close();
  session.peer = undefined;
}

/** Records a page message and acts on key-frame and resize requests. */
function take_message(live: LiveSim, encoder: LiveEncoder, message: Json): void {
  live.received.push(message);
  if (message.t === "keyframe") {
    live.keyframeRequests++;
    encoder.keyframe();
  } else if (message.t === "resize") {
    const next = live.fit(num(message.maxWidth, 0), num(message.maxHeight, 0));
    encoder.resize(next.width, next.height);
  }
}

async function start_peer(live: LiveSim, session: StreamSession): Promise<string> {
  const size = live.fit(session.maxWidth, session.maxHeight);
  // The encoder runs only once the connection is up: a blocked peer costs nothing.
  let encoder: LiveEncoder | null = null;
  const peer = await answer_offer(session.offer, live.webrtc === "blocked", {
    message: (_channel, text) => {
      try {
        if (encoder) take_message(live, encoder, obj(JSON.parse(text)));
      } catch {
        // not JSON: ignored like the real daemon
      }
    },
    keyframe: () => encoder?.keyframe(),
    connected: () => {
      if (encoder || !session.peer) return;
      encoder = new LiveEncoder(live.encoder_options(session, size.width, size.height), (unit) => {
        if (!peer.connected() || live.paused) return;
        live.framesSent++;
        peer.send(unit);
      });
      session.peer.encoder = encoder;
    },
  });
  const stats = setInterval(() => {
    const { width, height } = encoder?.size ?? size;
    peer.control({ t: "stats", kbps: 0, width, height, fps: live.fps, loss: 0, rttMs: 0 });
  }, 1000);
  session.peer = { peer, encoder: null, stats };
  return peer.answer;
}

function frame_message(unit: AccessUnit): Buffer {
  const head = Buffer.alloc(10);
  head[0] = 1;
  head.writeBigUInt64BE(BigInt(unit.pts), 1);
  head[9] = unit.key ? 1 : 0;
  return Buffer.concat([head, unit.data]);
}

function open_socket(sim: SimState, ws: WebSocket, session: StreamSession): void {
  const live = sim.live;
  const size = live.fit(session.maxWidth, session.maxHeight);
  const s: Socket = {
    ws,
    session,
    sent: new Map(),
    rttMs: 0,
    bytes: 0,
    encoder: new LiveEncoder(live.encoder_options(session, size.width, size.height), (unit) => {
      if (live.paused || ws.readyState !== ws.OPEN) return;
      const message = frame_message(unit);
      s.sent.set(unit.pts, Date.now());
      if (s.sent.size > 300) s.sent.delete(s.sent.keys().next().value!);
      s.bytes += message.length;
      live.framesSent++;
      if (unit.key) live.keyframesSent++;
      ws.send(message);
    }),
  };
  live.sockets.add(s);
  let lastBytes = 0;
  const stats = setInterval(() => {
    if (ws.readyState !== ws.OPEN) return;
    const { width, height } = s.encoder.size;
    const kbps = Math.round(((s.bytes - lastBytes) * 8) / 1000);
    lastBytes = s.bytes;
    ws.send(JSON.stringify({ t: "stats", kbps, width, height, fps: live.fps, loss: 0, rttMs: s.rttMs }));
  }, 1000);
  ws.on("message", (data, binary) => {
    if (binary) return;
    let message: Json;
    try {
      message = obj(JSON.parse(data.toString()));
    } catch {
      return;
    }
    if (message.t === "ack") {
      live.acks++;
      const at = s.sent.get(num(message.pts, -1));
      if (at !== undefined) s.rttMs = Date.now() - at;
      return;
    }
    take_message(live, s.encoder, message);
  });
  ws.on("close", () => {
    clearInterval(stats);
    s.encoder.stop();
    live.sockets.delete(s);
  });
}

/** Serves the WebSocket /stream/ws on the daemon's HTTP server; the ticket is the credential. */
const live_sockets = new WebSocketServer({ noServer: true });

/** Takes the upgrade of a live desktop socket; answers false for any other path. */
export function live_upgrade(sim: SimState, req: IncomingMessage, socket: Duplex, head: Buffer): boolean {
  const url = new URL(req.url ?? "/", "http://sim");
  if (url.pathname !== "/stream/ws") return false;
  const session = sim.live.sessions.get(url.searchParams.get("session") ?? "");
  const refuse = (status: string) => {
    socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
  };
  sim.requests.push({
    method: "WS",
    host: req.headers.host ?? null,
    path: url.pathname,
    query: Object.fromEntries(url.searchParams),
    authorization: null,
    lastEventId: null,
    origin: req.headers.origin ?? null,
    at: Date.now(),
  });
  if (!session || session.deleted || !sim.live.websocket || url.searchParams.get("ticket") !== session.ticket) {
    refuse("403 Forbidden");
    return true;
  }
  live_sockets.handleUpgrade(req, socket, head, (ws) => open_socket(sim, ws, session));
  return true;
}

const etag_of = (parts: unknown[]) => `"${createHash("sha256").update(JSON.stringify(parts)).digest("hex").slice(0, 16)}"`;

export const live_routes: Route[] = [
  {
    method: "GET",
    path: "/stream/ice",
    handler: (_req, res) => send_json(res, 200, { iceServers: [] }),
  },
  {
    method: "POST",
    path: "/stream",
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      const live = sim.live;
      const session: StreamSession = {
        id: `st-${randomBytes(6).toString("hex")}`,
        ticket: randomBytes(16).toString("hex"),
        maxWidth: num(body.maxWidth, 0),
        maxHeight: num(body.maxHeight, 0),
        quality: typeof body.quality === "string" ? body.quality : "auto",
        sessionId: typeof body.sessionId === "string" ? body.sessionId : null,
        offer: typeof body.offer === "string" ? body.offer : "",
        audio: body.audio === true,
        deleted: false,
      };
      live.sessions.set(session.id, session);
      const size = live.fit(session.maxWidth, session.maxHeight);
      warm_encoder(live.encoder_options(session, size.width, size.height));
      const answer: Json = { session: session.id, ...size };
      if (session.offer && live.webrtc !== "off") answer.answer = await start_peer(live, session);
      if (live.websocket) answer.wsTicket = session.ticket;
      send_json(res, 200, answer);
    },
  },
  {
    method: "DELETE",
    path: "/stream/:id",
    handler: (req, res, sim) => {
      const id = decodeURIComponent(req.path.split("/")[2]);
      const session = sim.live.sessions.get(id);
      if (!session) return send_error(res, 404, "no such stream", "not_found");
      session.deleted = true;
      end_peer(session);
      for (const s of sim.live.sockets) if (s.session === session) sim.live.drop(s, 1000, "");
      send_json(res, 200, { ok: true });
    },
  },
  {
    method: "GET",
    path: "/screen",
    handler: async (req, res, sim) => {
      const live = sim.live;
      const maxWidth = num(Number(req.query.get("maxWidth") ?? "0"), 0);
      const { width, height } = live.fit(maxWidth, 0);
      const etag = etag_of([width, height, live.colour]);
      const headers = { ETag: etag, "X-Qel-Desktop-State": live.desktopState, "Cache-Control": "no-cache" };
      if (req.headers["if-none-match"] === etag) {
        live.snapshots.notModified++;
        return void res.writeHead(304, headers).end();
      }
      live.snapshots.full++;
      const jpeg = await snapshot_jpeg(width, height, live.colour, 0);
      res.writeHead(200, { ...headers, "Content-Type": "image/jpeg", "Content-Length": jpeg.length }).end(jpeg);
    },
  },
  // Control interface for tests and demos.
  {
    method: "GET",
    path: "/__sim/live",
    open: true,
    handler: (_req, res, sim) => send_json(res, 200, sim.live.summary()),
  },
  {
    // {width?, height?, fps?, colour?: {r, g, b}, desktopState?, websocket?, paused?, scale?, webrtc?: "on" | "blocked" | "off"}
    method: "PUT",
    path: "/__sim/live",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      const live = sim.live;
      live.width = num(body.width, live.width);
      live.height = num(body.height, live.height);
      live.fps = num(body.fps, live.fps);
      if (body.colour) {
        const c = obj(body.colour);
        live.colour = { r: num(c.r, 0), g: num(c.g, 0), b: num(c.b, 0) };
      }
      if (typeof body.desktopState === "string") live.desktopState = body.desktopState;
      if (typeof body.websocket === "boolean") live.websocket = body.websocket;
      if (typeof body.paused === "boolean") live.paused = body.paused;
      if (typeof body.scale === "boolean") live.scale = body.scale;
      if (body.webrtc === "on" || body.webrtc === "blocked" || body.webrtc === "off") live.webrtc = body.webrtc;
      // Like a daemon whose encoder is ready for its desktop: a stream of the whole desktop starts
      // without waiting for an encoder to start.
      const size = live.fit(0, 0);
      warm_encoder(live.encoder_options({ quality: "auto" }, size.width, size.height));
      send_json(res, 200, live.summary());
    },
  },
  {
    // {message}: a text message to every open live socket (as "ended" or "error" from the daemon).
    method: "POST",
    path: "/__sim/live/send",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      for (const s of sim.live.sockets) s.ws.send(JSON.stringify(body.message ?? {}));
      for (const session of sim.live.sessions.values()) session.peer?.peer.control(body.message ?? {});
      send_json(res, 200, { sockets: sim.live.sockets.size });
    },
  },
  {
    // {code, reason}: the daemon closes every live socket.
    method: "POST",
    path: "/__sim/live/close",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      const sockets = [...sim.live.sockets];
      for (const s of sockets) sim.live.drop(s, num(body.code, 1000), typeof body.reason === "string" ? body.reason : "");
      send_json(res, 200, { sockets: sockets.length });
    },
  },
];
