import { send_error, send_json, type Route } from "../http.ts";
import type { LocalPermission } from "../local-control.ts";

// The local control interface (see local-control.ts) and its control routes.

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});

export const local_control_routes: Route[] = [
  {
    method: "GET",
    path: "/clients",
    handler: (_req, res, sim) => {
      // A paired device was last seen when it paired; removed ones stay listed with the time.
      const clients: Json[] = [...sim.clients.values()].map((c) => ({
        id: c.clientId,
        name: c.name,
        lastSeenAt: new Date(c.pairedAt).toISOString(),
      }));
      for (const [id, { name, at }] of sim.localControl.revoked) {
        clients.push({ id, name, lastSeenAt: null, revokedAt: new Date(at).toISOString() });
      }
      send_json(res, 200, { clients });
    },
  },
  {
    method: "POST",
    path: "/clients/:id/revoke",
    handler: (req, res, sim) => {
      const id = decodeURIComponent(req.path.split("/")[2]);
      const client = [...sim.clients.values()].find((c) => c.clientId === id);
      if (!client) return send_error(res, 404, "no such device", "not_found");
      sim.remove_client(client.token);
      sim.localControl.revoked.set(id, { name: client.name, at: Date.now() });
      send_json(res, 200, { ok: true });
    },
  },
  {
    // Withdraws every invitation not used yet: a shown pairing code stops working.
    method: "DELETE",
    path: "/invitations",
    handler: (_req, res, sim) => {
      for (const invite of sim.invites.values()) invite.used = true;
      send_json(res, 200, { ok: true });
    },
  },
  {
    method: "GET",
    path: "/permissions",
    handler: (_req, res, sim) => send_json(res, 200, { permissions: sim.localControl.permissions }),
  },
  {
    method: "POST",
    path: "/permissions/:name",
    handler: (req, res, sim) => {
      const asked = sim.localControl.ask(decodeURIComponent(req.path.split("/")[2]));
      if (asked === null) return send_error(res, 404, "no such permission", "not_found");
      if (!asked) return send_error(res, 500, "the system did not show its prompt", "prompt_failed");
      send_json(res, 200, { ok: true });
    },
  },
  {
    method: "GET",
    path: "/__sim/local",
    open: true,
    handler: (_req, res, sim) => send_json(res, 200, sim.localControl.report()),
  },
  {
    // {permissions?: [...], askResult?: "restart" | "granted" | "fail", restarted?: true}
    method: "PUT",
    path: "/__sim/local",
    open: true,
    handler: async (req, res, sim) => {
      const body = obj(await req.body());
      const local = sim.localControl;
      if (Array.isArray(body.permissions)) local.permissions = body.permissions as LocalPermission[];
      if (typeof body.askResult === "string") local.askResult = body.askResult;
      if (body.restarted === true) local.restarted();
      send_json(res, 200, local.report());
    },
  },
];
