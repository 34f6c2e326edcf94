import type { IncomingMessage, ServerResponse } from "node:http";
import { send_error, send_json, type Handler, type Request, type Route } from "../http.ts";
import type { SimState } from "../state.ts";
import { SimError, default_agent, type AgentConfig } from "../conversations.ts";

// Conversations, turns, the queue, uploads and collaboration requests; and the control hooks that
// script them (/__sim/agent, /__sim/features, /__sim/drop-task, /__sim/forget, /__sim/away,
// /__sim/collab, /__sim/hold-list).

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});

/** Runs a handler, turning SimError into the daemon's error body. */
const guarded =
  (handler: (req: Request, res: ServerResponse, sim: SimState, params: string[]) => unknown): Handler =>
  async (req, res, sim) => {
    const params = req.path.split("/").map(decodeURIComponent);
    try {
      const answer = await handler(req, res, sim, params);
      if (answer !== undefined) send_json(res, 200, answer);
    } catch (error) {
      if (error instanceof SimError) return send_error(res, error.status, error.message, error.code);
      throw error;
    }
  };

function int_param(query: URLSearchParams, name: string): number | null {
  const v = query.get(name);
  if (v === null || v === "") return null;
  const n = Number(v);
  if (!Number.isInteger(n)) throw new SimError(400, `${name} must be an integer`, "bad_request");
  return n;
}

function runner_names(sim: SimState): string[] {
  const runners = Array.isArray(sim.health.runners) ? (sim.health.runners as Json[]) : [];
  return runners.filter((r) => r.available !== false).map((r) => String(r.name));
}

function read_raw(req: IncomingMessage): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("error", reject);
    req.on("end", () => resolve(Buffer.concat(chunks)));
  });
}

/** The part named `field` of a multipart/form-data body. */
function multipart_file(type: string, body: Buffer, field: string): { name: string; type: string; bytes: Buffer } | null {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(type);
  if (!/^multipart\/form-data/i.test(type) || !m) return null;
  const boundary = Buffer.from(`--${m[1] ?? m[2]}`);
  let at = body.indexOf(boundary);
  while (at >= 0) {
    const start = at + boundary.length + 2;
    const next = body.indexOf(boundary, start);
    if (next < 0) break;
    const part = body.subarray(start, next - 2);
    const split = part.indexOf("\r\n\r\n");
    if (split >= 0) {
      const head = part.subarray(0, split).toString("utf8");
      const name = /name="([^"]*)"/i.exec(head)?.[1];
      if (name === field) {
        return {
          name: /filename="([^"]*)"/i.exec(head)?.[1] ?? "file",
          type: /content-type:\s*([^\r\n]+)/i.exec(head)?.[1] ?? "application/octet-stream",
          bytes: part.subarray(split + 4),
        };
      }
    }
    at = next;
  }
  return null;
}

const has_feature = (sim: SimState, name: string) => Array.isArray(sim.health.features) && (sim.health.features as string[]).includes(name);

export const conversation_routes: Route[] = [
  {
    method: "GET",
    path: "/sessions",
    handler: guarded(async (req, _res, sim) => {
      const archived = req.query.get("archived") === "true";
      const answer = { sessions: sim.conversations.list(archived) };
      // Built as the list stands now, sent only once a test lets it go (POST /__sim/hold-list).
      if (!archived && sim.conversations.take_list_hold()) await sim.hold_now("GET", "/sessions");
      return answer;
    }),
  },
  {
    method: "GET",
    path: "/sessions/:id",
    handler: guarded((req, _res, sim, p) => sim.conversations.detail(p[2], int_param(req.query, "since"))),
  },
  {
    method: "GET",
    path: "/sessions/:id/history",
    handler: guarded((req, res, sim, p) => {
      if (!has_feature(sim, "sessionHistory")) return send_error(res, 404, "no route", "not_found");
      return sim.conversations.history(p[2], int_param(req.query, "limit") ?? 20, req.query.get("before"), int_param(req.query, "since"));
    }),
  },
  {
    method: "PATCH",
    path: "/sessions/:id",
    handler: guarded(async (req, _res, sim, p) => sim.conversations.patch(p[2], obj(await req.body()))),
  },
  {
    method: "DELETE",
    path: "/sessions/:id",
    handler: guarded((_req, res, sim, p) => {
      sim.conversations.remove(p[2]);
      res.writeHead(204).end();
    }),
  },
  {
    method: "POST",
    path: "/tasks",
    handler: guarded(async (req, _res, sim) =>
      sim.conversations.create(obj(await req.body()), runner_names(sim), String(sim.health.runner ?? "claude")),
    ),
  },
  {
    method: "GET",
    path: "/tasks/:id",
    handler: guarded((_req, _res, sim, p) => ({ ...sim.conversations.task(p[2]) })),
  },
  {
    method: "GET",
    path: "/tasks/:id/events",
    handler: guarded((req, res, sim, p) => {
      const after = req.query.get("after") ?? String(req.headers["last-event-id"] ?? "0");
      sim.conversations.open_task_stream(res, p[2], Number.parseInt(after, 10) || 0, sim.retry, () => sim.keepAlive);
    }),
  },
  {
    method: "POST",
    path: "/tasks/:id/cancel",
    handler: guarded((_req, _res, sim, p) => {
      sim.conversations.cancel(p[2]);
      return { ok: true };
    }),
  },
  {
    method: "POST",
    path: "/tasks/:id/steer",
    handler: guarded(async (req, _res, sim, p) => {
      sim.conversations.steer(p[2], obj(await req.body()));
      return { ok: true };
    }),
  },
  {
    method: "POST",
    path: "/tasks/:id/questions/:qid/answer",
    handler: guarded(async (req, _res, sim, p) => sim.conversations.answer(p[2], p[4], obj(await req.body()))),
  },
  {
    method: "GET",
    path: "/queue",
    handler: guarded((_req, _res, sim) => sim.conversations.queue()),
  },
  {
    method: "POST",
    path: "/uploads",
    handler: guarded(async (req, _res, sim) => {
      const file = multipart_file(String(req.headers["content-type"] ?? ""), await read_raw(req.raw), "file");
      if (!file) throw new SimError(400, 'expected a multipart form with a "file" field', "bad_request");
      return sim.conversations.add_upload(file.name, file.type, file.bytes);
    }),
  },
  {
    method: "GET",
    path: "/artifacts/:id",
    handler: guarded((_req, res, sim, p) => {
      const upload = sim.conversations.uploads.get(p[2]);
      if (!upload) throw new SimError(404, "artifact not found", "not_found");
      res.writeHead(200, { "Content-Type": upload.type, "Cache-Control": "no-store" }).end(upload.bytes);
    }),
  },
  {
    method: "GET",
    path: "/collab",
    handler: guarded((req, res, sim) => {
      if (!has_feature(sim, "agentCollaboration")) return send_error(res, 404, "no route", "not_found");
      return { requests: sim.conversations.requests_of(req.query.get("session") ?? "") };
    }),
  },
  {
    method: "POST",
    path: "/collab/requests/:id/cancel",
    handler: guarded((req, _res, sim, p) => sim.conversations.cancel_request(p[3], req.query.get("stopTurn") === "true")),
  },

  // ---- control hooks

  {
    // The next GET /sessions answers the list as it stands when asked, held until POST
    // /__sim/release; the next question is set waiting only once that list has been built, so the
    // list shows it not waiting: a list asked for before a question and answered after it.
    method: "POST",
    path: "/__sim/hold-list",
    open: true,
    handler: guarded(async (_req, _res, sim) => {
      sim.conversations.hold_next_list();
      return { ok: true };
    }),
  },
  {
    // {stepMs?, slots?, fail?, slow?, hold?, resetSince?, reset?}: how the next turns behave.
    method: "PUT",
    path: "/__sim/agent",
    open: true,
    handler: guarded(async (req, _res, sim) => {
      const body = obj(await req.body());
      const agent = sim.conversations.agent;
      if (body.reset === true) Object.assign(agent, default_agent());
      for (const key of ["stepMs", "slots"] as const) if (typeof body[key] === "number") agent[key] = Math.max(key === "slots" ? 1 : 0, body[key] as number);
      for (const key of ["fail", "slow", "hold", "resetSince"] as const) if (typeof body[key] === "boolean") agent[key] = body[key] as boolean;
      return { ...agent } satisfies AgentConfig;
    }),
  },
  {
    // {name: boolean, …}: switches daemon features on or off.
    method: "PUT",
    path: "/__sim/features",
    open: true,
    handler: guarded(async (req, _res, sim) => {
      const body = obj(await req.body());
      const features = new Set(Array.isArray(sim.health.features) ? (sim.health.features as string[]) : []);
      for (const [name, on] of Object.entries(body)) {
        if (on === true) features.add(name);
        else if (on === false) features.delete(name);
      }
      sim.health = { ...sim.health, features: [...features] };
      return { features: [...features] };
    }),
  },
  {
    // {taskId?}: cuts the per-turn event streams (of one turn, else all).
    method: "POST",
    path: "/__sim/drop-task",
    open: true,
    handler: guarded(async (req, _res, sim) => {
      const body = obj(await req.body());
      return { dropped: sim.conversations.drop_task_streams(typeof body.taskId === "string" ? body.taskId : undefined) };
    }),
  },
  {
    // {id}: the conversation disappears without an event (deleted from another device).
    method: "POST",
    path: "/__sim/forget",
    open: true,
    handler: guarded(async (req, _res, sim) => {
      sim.conversations.remove(String(obj(await req.body()).id), true);
      return { ok: true };
    }),
  },
  {
    // {away: boolean}: while away every daemon request has its connection cut, as when the
    // computer is off the network or asleep; those waiting for their answer (held, delayed, open
    // streams) lose theirs. Turns keep running and are there when it comes back.
    method: "PUT",
    path: "/__sim/away",
    open: true,
    handler: guarded(async (req, _res, sim) => {
      sim.away = obj(await req.body()).away === true;
      if (sim.away) {
        // Held and delayed requests lose their connection with the rest and are never carried out
        // afterwards, as a computer that went away never answered them.
        sim.epoch += 1;
        sim.release_held();
        sim.cut_requests();
        sim.drop_streams();
        sim.conversations.drop_task_streams();
      }
      return { away: sim.away };
    }),
  },
  {
    // A collaboration request {from, to, fromName?, toName?, status?, text?, …}; sent as a "collab" event.
    method: "POST",
    path: "/__sim/collab",
    open: true,
    handler: guarded(async (req, _res, sim) => sim.conversations.add_request(obj(await req.body()))),
  },
  {
    // The whole conversation state, for tests that check what the daemon holds.
    method: "GET",
    path: "/__sim/conversations",
    open: true,
    handler: guarded((_req, _res, sim) => ({
      sessions: [...sim.conversations.sessions.values()],
      tasks: [...sim.conversations.tasks.values()],
      messages: sim.conversations.messages,
      questions: sim.conversations.questions,
    })),
  },
];
