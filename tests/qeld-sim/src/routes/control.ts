import { send_error, send_json, type Route } from "../http.ts";
import { default_health, type ScriptedAnswer } from "../state.ts";
import { emit } from "./events.ts";

// The control interface scripts the simulated daemon from tests and demos. It lives under /__sim
// and takes no token.

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});

export const control_routes: Route[] = [
  {
    method: "GET",
    path: "/__sim/info",
    open: true,
    handler: (_req, res, sim) =>
      send_json(res, 200, {
        token: sim.token,
        serverId: sim.serverId,
        requireAuth: sim.requireAuth,
        streams: sim.streams.size,
        frozen: sim.freeze.frozen,
      }),
  },
  {
    method: "POST",
    path: "/__sim/reset",
    open: true,
    handler: (_req, res, sim) => {
      sim.reset();
      send_json(res, 200, { ok: true });
    },
  },
  {
    // {event?, data}: appends an event to /events and sends it to the open streams.
    method: "POST",
    path: "/__sim/events",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      const e = emit(sim, typeof body.event === "string" ? body.event : undefined, body.data ?? null);
      send_json(res, 200, { id: e.id });
    },
  },
  {
    // {frozen: boolean}: the daemon process stopped (SIGSTOP) or woken again. Stopped, it takes
    // connections and answers nothing; its streams and its agent are still. Woken, it handles the
    // requests that came meanwhile in order (before answering this), then the streams get what
    // happened, then the agent goes on.
    method: "PUT",
    path: "/__sim/freeze",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      if (typeof body.frozen !== "boolean") return send_error(res, 400, "frozen is required", "bad_request");
      if (body.frozen) sim.freeze.freeze();
      else await sim.freeze.thaw();
      send_json(res, 200, { frozen: sim.freeze.frozen });
    },
  },
  {
    // {downMs? (0)}: the daemon process restarts: connections and streams are cut, nothing answers
    // for downMs, conversations are kept and the global event log starts again from id 1.
    method: "POST",
    path: "/__sim/restart",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      const downMs = body.downMs ?? 0;
      if (typeof downMs !== "number" || !(downMs >= 0)) return send_error(res, 400, "downMs must be a number of milliseconds", "bad_request");
      sim.restart(downMs);
      send_json(res, 200, { downMs });
    },
  },
  {
    // The open global streams' connections are lost on the way (a router that forgot them): they
    // stay open on both ends and nothing more reaches the client, not even a keep-alive. Streams
    // opened afterwards are served as usual. Answers {stalled}.
    method: "POST",
    path: "/__sim/stall",
    open: true,
    handler: (_req, res, sim) => {
      for (const stream of sim.streams) sim.stalled.add(stream);
      send_json(res, 200, { stalled: sim.streams.size });
    },
  },
  {
    // A keep-alive comment now on every open global stream, as the 15 s timer would send one: a
    // test shows the window a daemon that keeps alive without waiting for the timer. Answers {sent}.
    method: "POST",
    path: "/__sim/keep-alive",
    open: true,
    handler: (_req, res, sim) => {
      let sent = 0;
      for (const stream of sim.streams) {
        if (!sim.keepAlive || sim.stalled.has(stream)) continue;
        sim.freeze.ping(stream, ": keep-alive\n\n");
        sent++;
      }
      send_json(res, 200, { sent });
    },
  },
  {
    // Cuts every open event stream, as a network drop would.
    method: "POST",
    path: "/__sim/drop",
    open: true,
    handler: (_req, res, sim) => {
      const dropped = sim.streams.size;
      sim.drop_streams();
      send_json(res, 200, { dropped });
    },
  },
  {
    // {path, status, body?, times? (1; -1 = until reset)}: the next requests to that path get this answer.
    method: "POST",
    path: "/__sim/respond",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      if (typeof body.path !== "string" || typeof body.status !== "number") {
        return send_error(res, 400, "path and status are required", "bad_request");
      }
      const answer: ScriptedAnswer = {
        status: body.status,
        body: body.body,
        times: typeof body.times === "number" ? body.times : 1,
      };
      const queue = sim.scripted.get(body.path) ?? [];
      queue.push(answer);
      sim.scripted.set(body.path, queue);
      send_json(res, 200, { ok: true });
    },
  },
  {
    // {path, ms, times? (1; -1 = until reset), busy?}: the next requests to that path wait `ms`, then
    // get the daemon's own answer. With `busy` the daemon reads each at once and carries it out
    // after `ms` whether or not its client is still there.
    method: "POST",
    path: "/__sim/delay",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      if (typeof body.path !== "string" || typeof body.ms !== "number" || body.ms < 0) {
        return send_error(res, 400, "path and ms are required", "bad_request");
      }
      const queue = sim.delays.get(body.path) ?? [];
      queue.push({ ms: body.ms, times: typeof body.times === "number" ? body.times : 1, busy: body.busy === true });
      sim.delays.set(body.path, queue);
      send_json(res, 200, { ok: true });
    },
  },
  {
    // {path, method?}: the next request to that path (with that method) is held unanswered until
    // POST /__sim/release; GET /__sim/held lists the requests held now.
    method: "POST",
    path: "/__sim/hold",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      if (typeof body.path !== "string" || (body.method !== undefined && typeof body.method !== "string")) {
        return send_error(res, 400, "path is required", "bad_request");
      }
      sim.holds.push(typeof body.method === "string" ? `${body.method.toUpperCase()} ${body.path}` : body.path);
      send_json(res, 200, { ok: true });
    },
  },
  {
    method: "GET",
    path: "/__sim/held",
    open: true,
    handler: (_req, res, sim) => send_json(res, 200, sim.held.map((h) => ({ method: h.method, path: h.path }))),
  },
  {
    // {path?}: the held requests (to that path, or all) get their usual answer now.
    method: "POST",
    path: "/__sim/release",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      send_json(res, 200, { released: sim.release_held(typeof body.path === "string" ? body.path : undefined) });
    },
  },
  {
    // A record merged into the Health answer; {reset: true} goes back to the default.
    method: "PUT",
    path: "/__sim/health",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      sim.health = body.reset === true ? default_health() : { ...sim.health, ...body };
      send_json(res, 200, sim.health);
    },
  },
  {
    // {retry?: number|null, requireAuth?: boolean, token?: string, pairing?: boolean,
    //  pairingStorageFails?: boolean, computerName?: string, keepAlive?: boolean, liveAfter?: boolean}
    method: "PUT",
    path: "/__sim/config",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      if ("retry" in body) sim.retry = typeof body.retry === "number" ? body.retry : null;
      if (typeof body.requireAuth === "boolean") sim.requireAuth = body.requireAuth;
      if (typeof body.token === "string" && body.token) sim.tokens.add(body.token);
      if (typeof body.pairing === "boolean") sim.pairing = body.pairing;
      if (typeof body.pairingStorageFails === "boolean") sim.pairingStorageFails = body.pairingStorageFails;
      if (typeof body.computerName === "string") sim.computerName = body.computerName;
      if (typeof body.keepAlive === "boolean") sim.keepAlive = body.keepAlive;
      if (typeof body.liveAfter === "boolean") sim.liveAfter = body.liveAfter;
      send_json(res, 200, {
        retry: sim.retry,
        requireAuth: sim.requireAuth,
        pairing: sim.pairing,
        pairingStorageFails: sim.pairingStorageFails,
        computerName: sim.computerName,
        keepAlive: sim.keepAlive,
        liveAfter: sim.liveAfter,
      });
    },
  },
  {
    // {token}: the daemon stops accepting this token (as after "qeld unlink").
    method: "POST",
    path: "/__sim/revoke",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      sim.tokens.delete(String(body.token ?? sim.token));
      send_json(res, 200, { ok: true });
    },
  },
  {
    // {url?}: a new one-use pairing link, as "qeld link" prints; `url` picks the origin it names
    // (as "qeld link --url ADDRESS" does), by default the one this request came to.
    method: "POST",
    path: "/__sim/link",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      const origin = typeof body.url === "string" && body.url ? body.url.replace(/\/+$/, "") : `http://${req.headers.host}`;
      send_json(res, 200, sim.pairing_link(origin));
    },
  },
  {
    // {port?}: the daemon also answers on another loopback origin; answers {url}.
    method: "POST",
    path: "/__sim/listen",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      send_json(res, 200, { url: await sim.listen(typeof body.port === "number" ? body.port : 0) });
    },
  },
  {
    // Closes every origin opened through POST /__sim/listen, as when a second address goes away.
    method: "DELETE",
    path: "/__sim/listen",
    open: true,
    handler: async (_req, res, sim) => {
      await sim.closeExtra();
      send_json(res, 200, { ok: true });
    },
  },
  {
    // The devices paired through POST /pair.
    method: "GET",
    path: "/__sim/clients",
    open: true,
    handler: (_req, res, sim) => send_json(res, 200, [...sim.clients.values()]),
  },
  {
    method: "GET",
    path: "/__sim/requests",
    open: true,
    handler: (req, res, sim) => {
      const path = req.query.get("path");
      send_json(res, 200, path ? sim.requests.filter((r) => r.path === path) : sim.requests);
    },
  },
  {
    method: "DELETE",
    path: "/__sim/requests",
    open: true,
    handler: (_req, res, sim) => {
      sim.requests = [];
      send_json(res, 200, { ok: true });
    },
  },
];
