import { send_error, send_json, type Route } from "../http.ts";

// Pairing as qeld does it: POST /pair trades a one-use invite from "qeld link" and a device name
// for a bearer token; DELETE /pair, sent with that token, makes the daemon forget the device.

type Json = Record<string, unknown>;

const NAME_MAX_BYTES = 128;
/** Invites are 24 lower-case hexadecimal digits; anything else was mangled on its way here. */
const INVITE_FORM = /^[0-9a-f]{24}$/;

/** The daemon's own check of a device name; the app checks the same before it sends one. */
function name_problem(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === "") return "name is empty";
  if (Buffer.byteLength(trimmed, "utf8") > NAME_MAX_BYTES) return "name is too long";
  for (const ch of trimmed) {
    const code = ch.codePointAt(0)!;
    if (code <= 0x1f || (code >= 0x7f && code <= 0x9f)) return "name contains control characters";
  }
  return null;
}

export const pairing_routes: Route[] = [
  {
    method: "POST",
    path: "/pair",
    open: true,
    handler: async (req, res, sim) => {
      if (!sim.pairing) return send_error(res, 404, "no route for POST /pair", "not_found");
      const raw = await req.body();
      const body: Json = typeof raw === "object" && raw !== null && !Array.isArray(raw) ? (raw as Json) : {};
      if (typeof body.invite !== "string" || body.invite === "" || typeof body.name !== "string") {
        return send_error(res, 400, "invite and name are required", "bad_request");
      }
      if (!INVITE_FORM.test(body.invite)) return send_error(res, 400, "malformed invite", "bad_request");
      const problem = name_problem(body.name);
      if (problem) return send_error(res, 400, problem, "bad_request");
      const taken = sim.take_invite(body.invite);
      if (taken === "unknown") return send_error(res, 401, "unknown invite", "pairing_closed");
      if (taken === "closed") return send_error(res, 410, "this invite was used or has expired", "pairing_closed");
      if (sim.pairingStorageFails) return send_error(res, 503, "could not save the pairing", "storage_failed");
      const client = sim.add_client(body.name.trim());
      send_json(res, 200, {
        token: client.token,
        clientId: client.clientId,
        serverId: sim.serverId,
        computerName: sim.computerName,
      });
    },
  },
  {
    method: "DELETE",
    path: "/pair",
    handler: (req, res, sim) => {
      if (!sim.pairing) return send_error(res, 404, "no route for DELETE /pair", "not_found");
      const token = /^Bearer (.+)$/.exec(req.headers.authorization ?? "")?.[1];
      if (token) sim.remove_client(token);
      send_json(res, 200, { ok: true });
    },
  },
];
