import type { IncomingMessage, ServerResponse } from "node:http";
import type { SimState } from "./state.ts";

export interface Request {
  method: string;
  path: string;
  query: URLSearchParams;
  headers: IncomingMessage["headers"];
  raw: IncomingMessage;
  body(): Promise<unknown>;
}

export type Handler = (req: Request, res: ServerResponse, sim: SimState) => void | Promise<void>;

export interface Route {
  method: string;
  /** A path; segments written ":name" match any one segment. */
  path: string;
  handler: Handler;
  /** Routes of the control interface and pairing take no bearer token. */
  open?: boolean;
}

const ALLOWED_HEADERS = [
  "Authorization",
  "Content-Type",
  "Accept",
  "Last-Event-ID",
  "Tus-Resumable",
  "Upload-Length",
  "Upload-Offset",
  "Upload-Metadata",
  "Upload-Concat",
  "Upload-Checksum",
  "Upload-Defer-Length",
  "Range",
  "If-Match",
  "X-Requested-With",
];

const EXPOSED_HEADERS = [
  "Location",
  "Upload-Offset",
  "Upload-Length",
  "Upload-Metadata",
  "Tus-Resumable",
  "Tus-Version",
  "Tus-Extension",
  "Tus-Max-Size",
  "Content-Length",
  "Content-Range",
  "Content-Disposition",
  "Accept-Ranges",
  "ETag",
  "X-Qel-Desktop-State",
  "X-Content-SHA256",
];

/**
 * The page runs on another origin than the daemon (a custom scheme inside the desktop app, a local
 * server in tests), so every origin that asks is let in, as the real daemon does for paired clients.
 */
export function cors(req: IncomingMessage, res: ServerResponse): void {
  const origin = req.headers.origin;
  if (!origin) return;
  res.setHeader("Access-Control-Allow-Origin", origin);
  res.setHeader("Vary", "Origin");
  res.setHeader("Access-Control-Expose-Headers", EXPOSED_HEADERS.join(", "));
}

export function preflight(req: IncomingMessage, res: ServerResponse): void {
  cors(req, res);
  res.setHeader("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  const asked = req.headers["access-control-request-headers"];
  res.setHeader("Access-Control-Allow-Headers", asked ? String(asked) : ALLOWED_HEADERS.join(", "));
  if (req.headers["access-control-request-private-network"]) {
    res.setHeader("Access-Control-Allow-Private-Network", "true");
  }
  res.setHeader("Access-Control-Max-Age", "600");
  res.writeHead(204).end();
}

export function send_json(res: ServerResponse, status: number, body: unknown): void {
  const text = body === undefined ? "" : JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store" }).end(text);
}

/** The daemon's error body. */
export function send_error(res: ServerResponse, status: number, error: string, code?: string): void {
  send_json(res, status, code ? { error, code } : { error });
}

export function read_body(req: IncomingMessage): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("error", reject);
    req.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      if (text === "") return resolve(undefined);
      try {
        resolve(JSON.parse(text));
      } catch {
        resolve(text);
      }
    });
  });
}

export function match(route: Route, method: string, path: string): boolean {
  if (route.method !== method) return false;
  const want = route.path.split("/");
  const got = path.split("/");
  // A last segment "*" takes the rest of the path (one segment or more).
  if (want[want.length - 1] === "*") {
    if (got.length < want.length) return false;
    return want.slice(0, -1).every((seg, i) => seg.startsWith(":") || seg === got[i]);
  }
  if (want.length !== got.length) return false;
  return want.every((seg, i) => seg.startsWith(":") || seg === got[i]);
}
