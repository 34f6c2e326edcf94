import { send_error, send_json, type Route } from "../http.ts";
import { emit } from "./events.ts";

// Per-conversation desktops (with the feature "sessionDesktops") and the use of this computer's
// screen (with "screenUse"). Tests drive both through /__sim/desktop, /__sim/usage and
// /__sim/screen-use; every change goes out as an event.

const obj = (v: unknown): Record<string, unknown> => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

export const desktop_routes: Route[] = [
  {
    method: "GET",
    path: "/desktops",
    handler: (_req, res, sim) => send_json(res, 200, sim.desktops.record()),
  },
  {
    method: "DELETE",
    path: "/desktops/:id",
    handler: (req, res, sim) => {
      const id = decodeURIComponent(req.path.split("/")[2] ?? "");
      if (!sim.desktops.close(id)) return send_error(res, 404, "desktop not found", "not_found");
      res.writeHead(204).end();
    },
  },
  {
    method: "POST",
    path: "/desktops/:id/seed",
    handler: (req, res, sim) => {
      const id = decodeURIComponent(req.path.split("/")[2] ?? "");
      if (!sim.desktops.list.some((d) => d.sessionId === id)) return send_error(res, 404, "desktop not found", "not_found");
      if (sim.desktops.browserRunning.has(id)) return send_error(res, 409, "the browser is running", "browser_running");
      sim.desktops.seeded = id;
      send_json(res, 200, { ok: true });
    },
  },
  {
    // A desktop record ({sessionId, state, memoryBytes, …}, browserRunning?: boolean): added or replaced.
    method: "PUT",
    path: "/__sim/desktop",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      const { browserRunning, ...desktop } = body;
      if (typeof desktop.sessionId !== "string" || !desktop.sessionId) return send_error(res, 400, "sessionId is required", "bad_request");
      if (browserRunning === true) sim.desktops.browserRunning.add(desktop.sessionId);
      else if (browserRunning === false) sim.desktops.browserRunning.delete(desktop.sessionId);
      sim.desktops.put(desktop);
      send_json(res, 200, sim.desktops.record());
    },
  },
  {
    // {memory?, disk?}: replaces that part and sends its event.
    method: "PUT",
    path: "/__sim/usage",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      for (const part of ["memory", "disk"] as const) if (body[part] !== undefined) sim.desktops.set_usage(part, obj(body[part]));
      send_json(res, 200, sim.desktops.record());
    },
  },
  {
    // A screen-use record: sent as a "screenUse" event and kept in Health's list while active.
    method: "PUT",
    path: "/__sim/screen-use",
    open: true,
    handler: async (req, res, sim) => {
      const use = obj(await req.body());
      const key = (u: Record<string, unknown>) => (u.source === "agent" ? `agent/${u.sessionId ?? ""}` : `control/${u.clientId ?? ""}`);
      const list = (Array.isArray(sim.health.screenUse) ? (sim.health.screenUse as Record<string, unknown>[]) : []).filter((u) => key(u) !== key(use));
      sim.health = { ...sim.health, screenUse: use.active === true ? [...list, use] : list };
      emit(sim, "screenUse", use);
      send_json(res, 200, { screenUse: sim.health.screenUse });
    },
  },
];
