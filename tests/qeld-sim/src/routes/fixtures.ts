import { send_json, type Route } from "../http.ts";
import { seed_conversation } from "../fixtures.ts";

export const fixture_routes: Route[] = [
  {
    // {turns, long?, title?}: a finished conversation with that many turns; answers {id, artifact}.
    method: "POST",
    path: "/__sim/seed",
    open: true,
    handler: async (req, res, sim) => {
      const body = (await req.body()) as Record<string, unknown> | null;
      send_json(res, 200, seed_conversation(sim.conversations, body ?? {}));
    },
  },
];
