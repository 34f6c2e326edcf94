import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { cors, match, preflight, read_body, send_error, send_json, type Request, type Route } from "./http.ts";
import { SimState } from "./state.ts";
import { health_routes } from "./routes/health.ts";
import { event_routes } from "./routes/events.ts";
import { control_routes } from "./routes/control.ts";

const routes: Route[] = [...health_routes, ...event_routes, ...control_routes];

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

export async function start_sim(options: { host?: string; port?: number; token?: string } = {}): Promise<Sim> {
  const state = new SimState(options.token);
  const server = createServer(async (raw, res) => {
    const url = new URL(raw.url ?? "/", "http://sim");
    const method = raw.method ?? "GET";
    if (method === "OPTIONS") return preflight(raw, res);
    cors(raw, res);
    const path = url.pathname;
    if (!path.startsWith("/__sim/")) {
      state.requests.push({
        method,
        path,
        query: Object.fromEntries(url.searchParams),
        authorization: raw.headers.authorization ?? null,
        lastEventId: (raw.headers["last-event-id"] as string | undefined) ?? null,
        origin: raw.headers.origin ?? null,
        at: Date.now(),
      });
    }
    const route = routes.find((r) => match(r, method, path));
    if (!route?.open) {
      if (!authorized(state, raw.headers.authorization)) {
        return send_error(res, 401, "unauthorized", "unauthorized");
      }
      const scripted = state.take_scripted(path);
      if (scripted) return send_json(res, scripted.status, scripted.body);
    }
    if (!route) return send_error(res, 404, `no route for ${method} ${path}`, "not_found");
    const req: Request = { method, path, query: url.searchParams, headers: raw.headers, raw, body: () => read_body(raw) };
    try {
      await route.handler(req, res, state);
    } catch (error) {
      if (!res.headersSent) send_error(res, 500, error instanceof Error ? error.message : String(error), "internal");
    }
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, options.host ?? "127.0.0.1", () => resolve());
  });
  const address = server.address() as AddressInfo;
  const host = address.family === "IPv6" ? `[${address.address}]` : address.address;
  return {
    url: `http://${host}:${address.port}`,
    state,
    server,
    close: () =>
      new Promise<void>((resolve) => {
        state.drop_streams();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
