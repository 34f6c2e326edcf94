import { send_error, send_json, type Route } from "../http.ts";
import { settings_problem } from "../agent-settings.ts";
import { emit } from "./events.ts";

// Agent preferences. A PUT carries the whole record with the revision it was made from; another
// device's save in between is refused with `settings_changed`, as the daemon does.

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});

export const settings_routes: Route[] = [
  {
    method: "GET",
    path: "/settings",
    handler: (_req, res, sim) => send_json(res, 200, sim.agentSettings.view(sim.health)),
  },
  {
    method: "PUT",
    path: "/settings",
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      const problem = settings_problem(body);
      if (problem) return send_error(res, 400, problem, "bad_request");
      if (!sim.agentSettings.replace(body)) {
        return send_error(res, 409, "settings were changed by another device", "settings_changed");
      }
      sim.agentSettings.apply_to(sim.health);
      const view = sim.agentSettings.view(sim.health);
      emit(sim, "settings", view);
      send_json(res, 200, view);
    },
  },
];
