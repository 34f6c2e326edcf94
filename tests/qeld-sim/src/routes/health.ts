import { send_json, type Route } from "../http.ts";

export const health_routes: Route[] = [
  { method: "GET", path: "/health", handler: (_req, res, sim) => send_json(res, 200, sim.health) },
];
