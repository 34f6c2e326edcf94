import { createServer, IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { cors, match, preflight, read_body, send_error, send_json, type Request, type Route } from "./http.ts";
import { SimState } from "./state.ts";
import { health_routes } from "./routes/health.ts";
import { event_routes } from "./routes/events.ts";
import { control_routes } from "./routes/control.ts";
import { pairing_routes } from "./routes/pairing.ts";
import { conversation_routes } from "./routes/conversations.ts";
import { fixture_routes } from "./routes/fixtures.ts";
import { desktop_routes } from "./routes/desktops.ts";
import { live_routes, live_upgrade } from "./routes/live.ts";
import { file_routes } from "./routes/files.ts";
import { usb_control_routes, usb_routes, usb_upgrade } from "./routes/usb.ts";
import { settings_routes } from "./routes/settings.ts";
import { local_control_routes } from "./routes/local-control.ts";
import { maintenance_routes } from "./routes/maintenance.ts";

const routes: Route[] = [
  ...health_routes,
  ...event_routes,
  ...pairing_routes,
  ...file_routes,
  ...control_routes,
  ...conversation_routes,
  ...fixture_routes,
  ...desktop_routes,
  ...live_routes,
  ...usb_routes,
  ...usb_control_routes,
  ...settings_routes,
  ...local_control_routes,
  ...maintenance_routes,
];

export interface Sim {
  url: string;
  state: SimState;
  server: Server;
  close(): Promise<void>;
}

function authorized(sim: SimState, header: string | undefined): boolean {
  if (!sim.requireAuth) return true;
  const match = /^Bearer (.+)$/.exec(header ?? "");
  return !!match && sim.tokens.has(match[1]);
}

function origin_of(server: Server): string {
  const address = server.address() as AddressInfo;
  const host = address.family === "IPv6" ? `[${address.address}]` : address.address;
  return `http://${host}:${address.port}`;
}

function listen_on(server: Server, host: string, port: number): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => resolve());
  });
}

function close_server(server: Server): Promise<void> {
  return new Promise<void>((resolve) => {
    server.closeAllConnections();
    server.close(() => resolve());
  });
}

/** The body as far as it came: a client that gave up leaves what it had sent. */
function buffered(raw: IncomingMessage): Promise<Buffer> {
  return new Promise((resolve) => {
    const chunks: Buffer[] = [];
    const done = () => resolve(Buffer.concat(chunks));
    raw.on("data", (c: Buffer) => chunks.push(c));
    raw.on("end", done);
    raw.on("error", done);
    raw.on("close", done);
  });
}

/** The request again with a body read beforehand, for handlers that read it as a stream. */
function replay(raw: IncomingMessage, body: Buffer): IncomingMessage {
  const copy = new IncomingMessage(raw.socket);
  Object.assign(copy, {
    method: raw.method,
    url: raw.url,
    headers: raw.headers,
    rawHeaders: raw.rawHeaders,
    httpVersion: raw.httpVersion,
    httpVersionMajor: raw.httpVersionMajor,
    httpVersionMinor: raw.httpVersionMinor,
    // Read to its end already: a copy destroyed unread must not take the connection with it.
    complete: true,
  });
  if (body.length > 0) copy.push(body);
  copy.push(null);
  return copy;
}

export interface SimOptions {
  host?: string;
  port?: number;
  token?: string;
  serverId?: string;
}

export async function start_sim(options: SimOptions = {}): Promise<Sim> {
  const state = new SimState(options.token, options.serverId);
  const host = options.host ?? "127.0.0.1";
  const handle = async (raw: IncomingMessage, res: ServerResponse, url: URL, epoch: number) => {
    const method = raw.method ?? "GET";
    if (method === "OPTIONS") return preflight(raw, res);
    cors(raw, res);
    const path = url.pathname;
    const route = routes.find((r) => match(r, method, path));
    if (!route?.open) {
      if (!authorized(state, raw.headers.authorization)) {
        return send_error(res, 401, "unauthorized", "unauthorized");
      }
      const scripted = state.take_scripted(path);
      if (scripted) return send_json(res, scripted.status, scripted.body);
      const delay = state.take_delay(path);
      // A busy daemon took the request's bytes before it got to work: the client leaving later
      // does not take the request with it.
      if (delay?.busy) raw = replay(raw, await buffered(raw));
      if (delay) await new Promise((resolve) => setTimeout(resolve, delay.ms));
      const held = state.hold(method, path);
      if (held) await held;
      if (delay || held) {
        // Time went by: the process may have been stopped meanwhile, or replaced by a new one
        // that never read this request.
        await state.freeze.awake();
        if (epoch !== state.epoch) return;
      }
    }
    if (!route) return send_error(res, 404, `no route for ${method} ${path}`, "not_found");
    const req: Request = { method, path, query: url.searchParams, headers: raw.headers, raw, body: () => read_body(raw) };
    try {
      await route.handler(req, res, state);
    } catch (error) {
      if (!res.headersSent) send_error(res, 500, error instanceof Error ? error.message : String(error), "internal");
    }
  };
  const server = createServer((raw, res) => {
    const url = new URL(raw.url ?? "/", "http://sim");
    if (url.pathname.startsWith("/__sim/")) return void handle(raw, res, url, state.epoch);
    // A computer off the network, or a daemon restarting: no answer at all reaches the client.
    if (state.away || state.down || state.maintenance.down) return void raw.socket.destroy();
    if (raw.method !== "OPTIONS") {
      state.requests.push({
        method: raw.method ?? "GET",
        host: raw.headers.host ?? null,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        authorization: raw.headers.authorization ?? null,
        lastEventId: (raw.headers["last-event-id"] as string | undefined) ?? null,
        origin: raw.headers.origin ?? null,
        at: Date.now(),
      });
    }
    state.track(raw, res);
    if (!state.freeze.holding) return void handle(raw, res, url, state.epoch);
    // A stopped process: the kernel took the connection and its bytes, so the body is kept now and
    // the request handled when the process runs again, even when its client has given up by then.
    const body = buffered(raw);
    const epoch = state.epoch;
    state.freeze.queue({
      dispatch: () => void body.then((bytes) => handle(replay(raw, bytes), res, url, epoch)),
      cut: () => raw.socket?.destroy(),
    });
  });
  // One listener for every WebSocket: each area takes its own paths, anything else is refused.
  server.on("upgrade", async (raw, socket, head) => {
    // A stopped process answers no handshake either (sockets already open are not stopped).
    await state.freeze.awake();
    if (live_upgrade(state, raw, socket, head)) return;
    if (!usb_upgrade(state, authorized(state, raw.headers.authorization), raw, socket, head)) socket.destroy();
  });
  await listen_on(server, host, options.port ?? 0);
  // Further origins of the same daemon (a second address, as with "qeld link --url"), all on
  // loopback and sharing one state.
  const extra = new Set<Server>();
  state.listen = async (port) => {
    const more = createServer((req, res) => server.emit("request", req, res));
    await listen_on(more, host, port);
    extra.add(more);
    return origin_of(more);
  };
  state.closeExtra = async () => {
    const closing = [...extra].map(close_server);
    extra.clear();
    await Promise.all(closing);
  };
  return {
    url: origin_of(server),
    state,
    server,
    close: async () => {
      state.drop_streams();
      state.conversations.reset();
      state.live.close();
      await state.closeExtra();
      await close_server(server);
      state.files.close();
    },
  };
}
