import { send_json, type Route } from "../http.ts";

export const health_routes: Route[] = [
  {
    method: "GET",
    path: "/health",
    // The last maintenance operation is reported with Health, as the real daemon does.
    handler: (_req, res, sim) => send_json(res, 200, { ...sim.health, maintenance: sim.maintenance.last ?? sim.health.maintenance ?? null }),
  },
];
