import { send_error, send_json, type Route } from "../http.ts";
import { settings_problem, with_runners_in_force } from "../agent-settings.ts";
import type { SimState } from "../state.ts";
import { emit } from "./events.ts";

// Agent preferences. A PUT carries the whole record with the revision it was made from; another
// device's save in between is refused with `settings_changed`, as the daemon does.

type Json = Record<string, unknown>;
const view = (sim: SimState) => sim.agentSettings.view(with_runners_in_force(sim.health, sim.maintenance.effective.runners));
const obj = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});

export const settings_routes: Route[] = [
  {
    method: "GET",
    path: "/settings",
    handler: (_req, res, sim) => send_json(res, 200, view(sim)),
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
      const answer = view(sim);
      emit(sim, "settings", answer);
      send_json(res, 200, answer);
    },
  },
];
