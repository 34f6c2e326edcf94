import { send_json, type Route } from "../http.ts";
import { with_runners_in_force } from "../agent-settings.ts";

export const health_routes: Route[] = [
  {
    method: "GET",
    path: "/health",
    // The last maintenance operation is reported with Health, as the real daemon does.
    handler: (_req, res, sim) => send_json(res, 200, { ...with_runners_in_force(sim.health, sim.maintenance.effective.runners), maintenance: sim.maintenance.last ?? sim.health.maintenance ?? null }),
  },
];
