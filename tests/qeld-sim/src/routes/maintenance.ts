import { send_error, send_json, type Route } from "../http.ts";
import { ConfigConflict, NotEditable, TasksRunning, type Outcome } from "../maintenance.ts";

// The daemon's configuration and maintenance operations, and the control hooks that script them.

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});
const strings = (v: unknown): string[] | undefined => (Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : undefined);

export const maintenance_routes: Route[] = [
  { method: "GET", path: "/config", handler: (_req, res, sim) => send_json(res, 200, sim.maintenance.config()) },
  {
    method: "PUT",
    path: "/config",
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      try {
        send_json(res, 200, sim.maintenance.change(body.rev, obj(body.changes)));
      } catch (error) {
        if (error instanceof ConfigConflict) return send_error(res, 409, error.message, "settings_changed");
        if (error instanceof NotEditable) return send_error(res, 403, error.message, "not_editable");
        throw error;
      }
    },
  },
  { method: "GET", path: "/maintenance/latest", handler: (_req, res, sim) => send_json(res, 200, sim.maintenance.latest()) },
  {
    method: "GET",
    path: "/maintenance/:id",
    handler: (req, res, sim) => {
      const op = sim.maintenance.operations.get(decodeURIComponent(req.path.split("/")[2]));
      if (!op) return send_error(res, 404, "no such operation", "not_found");
      send_json(res, 200, op);
    },
  },
  {
    method: "POST",
    path: "/maintenance",
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      if (body.action !== "upgrade" && body.action !== "restart") return send_error(res, 400, "action must be upgrade or restart", "bad_request");
      if (body.action === "restart" && !sim.maintenance.canRestart) return send_error(res, 409, "qeld cannot restart itself here", "cannot_restart");
      if (body.action === "upgrade" && !sim.maintenance.release.canUpgrade) return send_error(res, 409, sim.maintenance.release.reason ?? "cannot upgrade", "cannot_upgrade");
      try {
        const op = sim.maintenance.start(body.action, typeof body.version === "string" ? body.version : undefined);
        send_json(res, 202, { operationId: op.id });
      } catch (error) {
        if (error instanceof TasksRunning) return send_error(res, 409, "Tasks are running", "tasks_running");
        throw error;
      }
    },
  },
  {
    // Scripts the configuration and maintenance: {editable?, overridden?, values?, canRestart?,
    // pendingRestart?, release? {current, latest, canUpgrade, reason}, stepMs?, downMs?,
    // next? {state, error} (how the next operation ends), hang? (a step the operation never leaves)}.
    method: "PUT",
    path: "/__sim/maintenance",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      const m = sim.maintenance;
      m.editable = strings(body.editable) ?? m.editable;
      m.overridden = strings(body.overridden) ?? m.overridden;
      if (body.values) {
        m.values = { ...m.values, ...obj(body.values) };
        m.effective = { ...m.effective, ...obj(body.values) };
        m.rev += 1;
      }
      if (typeof body.canRestart === "boolean") m.canRestart = body.canRestart;
      if (typeof body.pendingRestart === "boolean") m.pendingRestart = body.pendingRestart;
      if (body.release) m.release = { ...m.release, ...(obj(body.release) as Partial<typeof m.release>) };
      if (typeof body.stepMs === "number") m.stepMs = body.stepMs;
      if (typeof body.downMs === "number") m.downMs = body.downMs;
      if (body.next) m.next = obj(body.next) as unknown as Outcome;
      if (body.hang !== undefined) m.hang = (body.hang as typeof m.hang) ?? null;
      send_json(res, 200, { config: m.config(), release: m.latest() });
    },
  },
];
