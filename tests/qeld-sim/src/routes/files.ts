import { randomBytes } from "node:crypto";
import { createReadStream, createWriteStream } from "node:fs";
import { readdir, rename, rm, stat, mkdir, access, open } from "node:fs/promises";
import type { ServerResponse } from "node:http";
import { join } from "node:path";
import { send_error, send_json, type Request, type Route } from "../http.ts";
import { PathError, type FileShare } from "../files.ts";

// The shared folder: listing, ranged downloads with a strong ETag and the file's SHA-256, rename,
// delete, folder creation, and tus uploads through the tus server library with /complete on top.

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The shared-folder path after a route prefix, each segment decoded. */
function rest_of(path: string, prefix: string): string {
  return path
    .slice(prefix.length)
    .split("/")
    .map((s) => decodeURIComponent(s))
    .join("/");
}

function fail(res: ServerResponse, error: unknown): void {
  if (error instanceof PathError) return send_error(res, 400, error.message, "bad_request");
  const code = (error as NodeJS.ErrnoException).code;
  if (code === "ENOENT" || code === "ENOTDIR") return send_error(res, 404, "No such file or folder", "not_found");
  send_error(res, 500, error instanceof Error ? error.message : String(error), "internal");
}

async function list(req: Request, res: ServerResponse, share: FileShare) {
  const folder = req.query.get("path") ?? "";
  try {
    const entries = await readdir(share.resolve(folder), { withFileTypes: true });
    const folders: { name: string }[] = [];
    const files: { name: string; size: number }[] = [];
    for (const e of entries) {
      if (e.name.startsWith(".")) continue;
      if (e.isDirectory()) folders.push({ name: e.name });
      else if (e.isFile()) files.push({ name: e.name, size: (await stat(join(share.resolve(folder), e.name))).size });
    }
    send_json(res, 200, { directory: share.root, path: folder, folders, files });
  } catch (error) {
    fail(res, error);
  }
}

/** Pipes bytes start..end (inclusive) of a file, at the scripted rate, optionally stopping part-way. */
async function send_range(res: ServerResponse, path: string, start: number, end: number, rate: number | null, stopAfter?: number) {
  // A plain range (the usual case, at most a few MiB) goes out in one read and one write, as a
  // daemon serving from the page cache would; small pieces cost more in the loop than in the disk.
  if (rate === null && stopAfter === undefined && end - start < PLAIN_RANGE_LIMIT) return send_whole(res, path, start, end);
  const stream = createReadStream(path, { start, end, highWaterMark: 1024 * 1024 });
  let sent = 0;
  const began = Date.now();
  for await (const chunk of stream as AsyncIterable<Buffer>) {
    let piece = chunk;
    if (stopAfter !== undefined && sent + piece.length > stopAfter) piece = piece.subarray(0, stopAfter - sent);
    if (!res.write(piece)) await new Promise((r) => res.once("drain", r));
    sent += piece.length;
    if (res.destroyed) return void stream.destroy();
    if (stopAfter !== undefined && sent >= stopAfter) {
      stream.destroy();
      await new Promise((r) => res.write("", r));
      res.socket?.destroy();
      return;
    }
    if (rate) {
      const due = began + (sent / rate) * 1000;
      if (due > Date.now()) await sleep(due - Date.now());
    }
  }
  res.end();
}

const PLAIN_RANGE_LIMIT = 16 * 1024 * 1024;

async function send_whole(res: ServerResponse, path: string, start: number, end: number) {
  const file = await open(path, "r");
  try {
    const data = Buffer.allocUnsafe(end - start + 1);
    let at = 0;
    while (at < data.length) {
      const { bytesRead } = await file.read(data, at, data.length - at, start + at);
      if (bytesRead === 0) break;
      at += bytesRead;
    }
    // A file cut short meanwhile ends the answer early: the client sees a short body.
    res.end(data.subarray(0, at));
  } finally {
    await file.close();
  }
}

// A scripted cut counts ranged GETs in the order they arrive, before anything is awaited: a
// client with two chunks on their way meets the cut in the chunk it asked for in that place,
// whichever file lookup finishes first.
function take_cut(req: Request, faults: FileShare["faults"]): boolean {
  if (req.method !== "GET" || req.headers.range === undefined) return false;
  if (faults.cut <= 0 || faults.cutAfter-- > 0) return false;
  faults.cut--;
  return true;
}

async function serve_file(req: Request, res: ServerResponse, share: FileShare) {
  const cut = take_cut(req, share.faults);
  let path: string;
  let info: { sha256: string; size: number; etag: string };
  try {
    path = share.resolve(rest_of(req.path, "/files/"));
    info = await share.digest(path);
  } catch (error) {
    return fail(res, error);
  }
  const headers: Record<string, string | number> = {
    ETag: info.etag,
    "X-Content-SHA256": info.sha256,
    "Accept-Ranges": "bytes",
    "Content-Type": "application/octet-stream",
    "Cache-Control": "no-store",
  };
  if (req.method === "HEAD") return void res.writeHead(200, { ...headers, "Content-Length": info.size }).end();
  const faults = share.faults;
  const range = /^bytes=(\d+)-(\d*)$/.exec(String(req.headers.range ?? ""));
  if (!range) {
    res.writeHead(200, { ...headers, "Content-Length": info.size });
    return send_range(res, path, 0, info.size - 1, faults.rate);
  }
  const ifMatch = req.headers["if-match"];
  if (ifMatch !== undefined && ifMatch !== "*" && ifMatch !== info.etag) {
    return send_error(res, 412, "The file has changed", "precondition_failed");
  }
  const start = Number(range[1]);
  const end = Math.min(range[2] === "" ? info.size - 1 : Number(range[2]), info.size - 1);
  if (start > end) {
    res.writeHead(416, { "Content-Range": `bytes */${info.size}`, "Content-Type": "application/json" });
    return void res.end(JSON.stringify({ error: "Range not satisfiable", code: "bad_range" }));
  }
  const length = end - start + 1;
  headers["Content-Range"] = `bytes ${start}-${end}/${info.size}`;
  res.writeHead(206, { ...headers, "Content-Length": length });
  if (cut) return send_range(res, path, start, end, faults.rate, Math.floor(length / 2));
  return send_range(res, path, start, end, faults.rate);
}

async function rename_entry(req: Request, res: ServerResponse, share: FileShare) {
  const rel = rest_of(req.path.slice(0, -"/rename".length), "/files/");
  const body = (await req.body()) as { newName?: unknown } | undefined;
  const newName = typeof body?.newName === "string" ? body.newName.trim() : "";
  if (newName === "" || newName === "." || newName === ".." || /[/\\\0]/.test(newName)) {
    return send_error(res, 400, "Choose a name without slashes", "bad_request");
  }
  try {
    const from = share.resolve(rel);
    await stat(from);
    const to = join(from, "..", newName);
    const taken = await access(to).then(
      () => true,
      () => false,
    );
    if (taken) return send_error(res, 409, "A file or folder with that name already exists", "conflict");
    await rename(from, to);
    send_json(res, 200, { ok: true });
  } catch (error) {
    fail(res, error);
  }
}

async function delete_entry(req: Request, res: ServerResponse, share: FileShare) {
  try {
    const rel = rest_of(req.path, "/files/");
    if (rel === "") throw new PathError("Cannot delete the shared folder");
    const path = share.resolve(rel);
    await stat(path);
    await rm(path, { recursive: true, force: true });
    send_json(res, 200, { ok: true });
  } catch (error) {
    fail(res, error);
  }
}

async function create_folder(req: Request, res: ServerResponse, share: FileShare) {
  const body = (await req.body()) as { path?: unknown } | undefined;
  if (typeof body?.path !== "string" || body.path === "") return send_error(res, 400, "path is required", "bad_request");
  try {
    await mkdir(share.resolve(body.path), { recursive: true });
    send_json(res, 201, { path: body.path });
  } catch (error) {
    fail(res, error);
  }
}

/** The tus collection, with the scripted faults in front of the library. */
async function tus(req: Request, res: ServerResponse, share: FileShare) {
  const faults = share.faults;
  const complete = /^\/file-uploads\/([^/]+)\/complete$/.exec(req.path);
  if (complete && req.method === "POST") {
    try {
      const answer = await share.complete(complete[1]);
      if (answer === "missing") return send_error(res, 404, "No such upload", "not_found");
      if (answer === "unfinished") return send_error(res, 409, "The upload is not finished", "conflict");
      return send_json(res, 200, answer);
    } catch (error) {
      return fail(res, error);
    }
  }
  if (req.method === "POST" && faults.badLocation !== null) {
    const location = faults.badLocation;
    faults.badLocation = null;
    req.raw.resume();
    return void res.writeHead(201, { Location: location, "Tus-Resumable": "1.0.0" }).end();
  }
  if (req.method === "PATCH") {
    if (faults.cutPatch > 0) {
      faults.cutPatch--;
      return void req.raw.socket.destroy();
    }
    const length = Number(req.headers["content-length"] ?? 0);
    if (faults.rate && length > 0) await sleep((length / faults.rate) * 1000);
  }
  // The library answers CORS itself; the server's own headers would be sent twice.
  for (const name of ["Access-Control-Allow-Origin", "Access-Control-Expose-Headers", "Vary"]) res.removeHeader(name);
  await share.tus.handle(req.raw, res);
}

async function put_file(req: Request, res: ServerResponse, share: FileShare) {
  const body = (await req.body()) as { path?: string; text?: string; size?: number } | undefined;
  if (!body?.path) return send_error(res, 400, "path is required");
  if (typeof body.text === "string") {
    await share.put(body.path, Buffer.from(body.text));
  } else {
    // Random bytes in 1 MiB pieces, so files of any size can be made without holding them.
    const path = share.resolve(body.path);
    await mkdir(join(path, ".."), { recursive: true });
    const temp = join(share.uploads, `put-${Date.now()}`);
    const out = createWriteStream(temp);
    let left = body.size ?? 0;
    while (left > 0) {
      const n = Math.min(left, 1 << 20);
      if (!out.write(randomBytes(n))) await new Promise<void>((r) => out.once("drain", () => r()));
      left -= n;
    }
    await new Promise<void>((r) => out.end(() => r()));
    await rename(temp, path);
  }
  const { sha256, size } = await share.digest(share.resolve(body.path));
  send_json(res, 200, { sha256, size });
}

async function file_info(req: Request, res: ServerResponse, share: FileShare) {
  try {
    const { sha256, size } = await share.digest(share.resolve(req.query.get("path") ?? ""));
    send_json(res, 200, { sha256, size });
  } catch (error) {
    fail(res, error);
  }
}

export const file_routes: Route[] = [
  { method: "GET", path: "/files", handler: (req, res, sim) => list(req, res, sim.files) },
  { method: "HEAD", path: "/files/*", handler: (req, res, sim) => serve_file(req, res, sim.files) },
  { method: "GET", path: "/files/*", handler: (req, res, sim) => serve_file(req, res, sim.files) },
  {
    method: "POST",
    path: "/files/*",
    handler: (req, res, sim) =>
      req.path.endsWith("/rename") ? rename_entry(req, res, sim.files) : send_error(res, 404, "no such route", "not_found"),
  },
  { method: "DELETE", path: "/files/*", handler: (req, res, sim) => delete_entry(req, res, sim.files) },
  { method: "POST", path: "/file-folders", handler: (req, res, sim) => create_folder(req, res, sim.files) },
  ...["POST", "HEAD", "PATCH", "DELETE", "GET"].map(
    (method): Route => ({ method, path: "/file-uploads/*", handler: (req, res, sim) => tus(req, res, sim.files) }),
  ),
  // control
  { method: "GET", path: "/__sim/files", open: true, handler: (_req, res, sim) => send_json(res, 200, { directory: sim.files.root, uploads: sim.files.uploads, faults: sim.files.faults }) },
  {
    method: "PUT",
    path: "/__sim/files/faults",
    open: true,
    handler: async (req, res, sim) => {
      Object.assign(sim.files.faults, (await req.body()) ?? {});
      send_json(res, 200, sim.files.faults);
    },
  },
  { method: "POST", path: "/__sim/files/put", open: true, handler: (req, res, sim) => put_file(req, res, sim.files) },
  { method: "GET", path: "/__sim/files/info", open: true, handler: (req, res, sim) => file_info(req, res, sim.files) },
];
