import { createHash, randomBytes } from "node:crypto";
import { mkdir, mkdtemp, readFile, rm, writeFile, readdir } from "node:fs/promises";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { set_client_hooks } from "../daemon/client";
import { native_double, type NativeDouble } from "./test-native";
import { restore_transfers, transfer_groups, TransferQueue, TRANSFERS_KEY, TEXT, type FileTransfer } from "./transfer-queue";
import type { KeyValueStorage } from "../stores/persistence";
import { AppStore } from "../stores/app-store";
import { token_account, token_for, TokenStore } from "../pairing/tokens";

// The queue against the simulated daemon (real sockets, the real tus server) and the transfer
// commands over real files.

// Loaded by path at run time: the simulated daemon is its own package, outside this type check.
const SIM_MODULE = new URL("../../../tests/qeld-sim/src/server.ts", import.meta.url).href;
// eslint-disable-next-line @typescript-eslint/no-explicit-any
let sim: any;
let dir: string;
let native: NativeDouble;

vi.setConfig({ testTimeout: 30_000 });
let storage: Map<string, string> & KeyValueStorage;

const sha = (data: Buffer) => createHash("sha256").update(data).digest("hex");

function memory_storage() {
  const map = new Map<string, string>() as Map<string, string> & KeyValueStorage;
  map.getItem = (k) => map.get(k) ?? null;
  map.setItem = (k, v) => void map.set(k, v);
  return map;
}

async function settle(queue: TransferQueue, done: (r: FileTransfer[]) => boolean, what: string) {
  const until = Date.now() + 20_000;
  while (!done(queue.records)) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(queue.records)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const queue_of = () => new TransferQueue({ storage, invoke: native as never });

/** A promise the test settles itself, for holding a step at a point it chooses. */
function gate() {
  let open!: () => void;
  const opened = new Promise<void>((done) => (open = done));
  return { opened, open };
}

/** Waits until none of the transfers has a run any more. */
const runs_ended = (queue: TransferQueue, ids: string[]) => settle(queue, () => ids.every((id) => !queue.is_running(id)), "the runs to end");

/** A daemon of the test's own on a loopback port, for answers the simulated one does not give. */
async function serve(handler: (req: IncomingMessage, res: ServerResponse) => void) {
  const server = createServer(handler);
  await new Promise<void>((ready) => server.listen(0, "127.0.0.1", ready));
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const close = () =>
    new Promise<void>((done) => {
      server.closeAllConnections();
      server.close(() => done());
    });
  return { url, close };
}

/** A paused upload the daemon already created, with its staged copy. */
async function paused_upload(base: string, url: string, extra: Partial<FileTransfer> = {}): Promise<FileTransfer> {
  const id = crypto.randomUUID();
  await writeFile(join(dir, "staging", id), "staged");
  return { id, machineId: "m1", base, kind: "upload", name: "p.txt", remotePath: "p.txt", size: 6, sha256: sha(Buffer.from("staged")), bytes: 0, status: "paused", url, ...extra };
}
const faults = (f: Record<string, unknown>) => Object.assign(sim.state.files.faults, f);
const requests = (method: string, prefix: string) => sim.state.requests.filter((r: { method: string; path: string }) => r.method === method && r.path.startsWith(prefix));

beforeAll(async () => {
  const { start_sim } = await import(/* @vite-ignore */ SIM_MODULE);
  sim = await start_sim();
  set_client_hooks({ token: () => sim.state.token });
  // Loading the daemon's code takes a while on a busy machine.
}, 60_000);
afterAll(async () => {
  await sim?.close();
});
beforeEach(async () => {
  sim.state.reset();
  if (dir) await rm(dir, { recursive: true, force: true });
  dir = await mkdtemp(join(tmpdir(), "qel-queue-"));
  for (const sub of ["staging", "local", "downloads"]) await mkdir(join(dir, sub));
  native = native_double(join(dir, "staging"), { home: dir, downloads: join(dir, "downloads") });
  storage = memory_storage();
});

describe("uploads", () => {
  it("stages, sends in 4 MiB chunks, verifies and lands in the chosen folder with relativePath", async () => {
    const data = randomBytes(9_000_000);
    await writeFile(join(dir, "local/big.bin"), data);
    await sim.state.files.put("docs/2024/keep.txt", Buffer.from("x"));
    const queue = queue_of();
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/big.bin"), dir: false, size: data.length }, "docs/2024");
    await settle(queue, (r) => r[0].status === "done" || r[0].status === "failed", "upload");
    const [r] = queue.records;
    expect(r.message).toBeUndefined();
    expect(r).toMatchObject({ status: "done", remotePath: "docs/2024/big.bin", name: "big.bin", sha256: sha(data), bytes: data.length });
    expect(sha(await sim.state.files.read("docs/2024/big.bin"))).toBe(sha(data));
    expect(requests("PATCH", "/file-uploads/")).toHaveLength(3);
    const creation = requests("POST", "/file-uploads/")[0];
    expect(creation.path).toBe("/file-uploads/");
    // the staged copy is gone once the daemon confirmed it
    expect(await readdir(join(dir, "staging"))).toEqual([]);
    expect(JSON.parse(storage.get(TRANSFERS_KEY)!)[0].status).toBe("done");
  });

  it("a file uploaded into the root lands under its own name", async () => {
    await writeFile(join(dir, "local/notes.txt"), "hello");
    // The data waits until the test has read what the upload was created with.
    const created = gate();
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "transfer_read") await created.opened;
      return native(cmd, args);
    };
    const queue = new TransferQueue({ storage, invoke: invoke as never });
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/notes.txt"), dir: false, size: 5 }, "");
    await settle(queue, (r) => !!r[0].url, "upload created");
    const upload = await sim.state.files.tus.datastore.getUpload(new URL(queue.records[0].url!).pathname.split("/").pop());
    expect(upload.metadata).toEqual({ filename: "notes.txt", sha256: sha(Buffer.from("hello")) });
    created.open();
    await settle(queue, (r) => r[0].status === "done", "upload");
    expect(queue.records[0].remotePath).toBe("notes.txt");
    expect((await sim.state.files.read("notes.txt")).toString()).toBe("hello");
  });

  it("uploads a folder: empty subfolders are created, files keep their relative paths, one group", async () => {
    await mkdir(join(dir, "local/a/empty/deeper"), { recursive: true });
    await mkdir(join(dir, "local/a/sub"), { recursive: true });
    await writeFile(join(dir, "local/a/x.txt"), "x");
    await writeFile(join(dir, "local/a/sub/y.txt"), "yy");
    const queue = queue_of();
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/a"), dir: true, size: 0 }, "in");
    const folders = sim.state.requests.filter((r: { method: string; path: string }) => r.path === "/file-folders");
    // a/empty and a/empty/deeper have no file below them; a and a/sub do
    expect(folders).toHaveLength(2);
    const groups = transfer_groups(queue.records);
    expect(groups).toHaveLength(1);
    expect(groups[0]).toMatchObject({ name: "a", count: 2, size: 3, kind: "upload" });
    await settle(queue, (r) => r.every((t) => t.status === "done"), "folder upload");
    expect((await sim.state.files.read("in/a/sub/y.txt")).toString()).toBe("yy");
    expect((await readdir(sim.state.files.resolve("in/a/empty/deeper")))).toEqual([]);
  });

  it("reads each next chunk while the one before is being sent", async () => {
    const data = randomBytes(9_000_000);
    await writeFile(join(dir, "local/ahead.bin"), data);
    // How many PATCHes the daemon had seen when each chunk was read.
    const seen: Record<number, number> = {};
    const invoke = (cmd: string, args: Record<string, unknown>) => {
      if (cmd === "transfer_read") seen[args.offset as number] = requests("PATCH", "/file-uploads/").length;
      return native(cmd, args);
    };
    const queue = new TransferQueue({ storage, invoke: invoke as never });
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/ahead.bin"), dir: false, size: data.length }, "");
    await settle(queue, (r) => r[0].status === "done" || r[0].status === "failed", "upload");
    expect(queue.records[0].status).toBe("done");
    expect(seen).toEqual({ 0: 0, 4_194_304: 0, 8_388_608: 1 });
    expect(sha(await sim.state.files.read("ahead.bin"))).toBe(sha(data));
  });

  it("runs two at once; the third starts when one settles", async () => {
    faults({ rate: 2_000_000 });
    const queue = queue_of();
    for (const n of [1, 2, 3]) {
      await writeFile(join(dir, `local/f${n}`), randomBytes(1_000_000));
      await queue.enqueue_upload("m1", sim.url, { path: join(dir, `local/f${n}`), dir: false, size: 1_000_000 }, "");
    }
    expect(queue.records.map((r) => r.status)).toEqual(["running", "running", "queued"]);
    await settle(queue, (r) => r[2].status === "running", "third to start");
    expect(queue.records.filter((r) => r.status === "done").length).toBeGreaterThanOrEqual(1);
    await settle(queue, (r) => r.every((t) => t.status === "done"), "all three");
  });

  it("pauses mid-upload and continues from the daemon's offset without staging again", async () => {
    faults({ rate: 8_000_000 });
    const data = randomBytes(10_000_000);
    await writeFile(join(dir, "local/p.bin"), data);
    const queue = queue_of();
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/p.bin"), dir: false, size: data.length }, "");
    await settle(queue, (r) => r[0].bytes > 0, "first chunk");
    const id = queue.records[0].id;
    queue.pause(id);
    await settle(queue, (r) => r[0].status === "paused", "paused");
    expect(queue.records[0].message).toBeUndefined();
    const patchesBefore = requests("PATCH", "/file-uploads/").length;
    faults({ rate: null });
    queue.resume(id);
    await settle(queue, (r) => r[0].status === "done", "done after resume");
    expect(native.calls.filter((c) => c.cmd === "transfer_stage")).toHaveLength(1);
    expect(requests("HEAD", "/file-uploads/").length).toBeGreaterThanOrEqual(1);
    // whole chunks already accepted are not sent again
    expect(requests("PATCH", "/file-uploads/").length - patchesBefore).toBeLessThanOrEqual(2);
    expect(sha(await sim.state.files.read("p.bin"))).toBe(sha(data));
  });

  it("retries a cut connection and still finishes", async () => {
    faults({ cutPatch: 1 });
    await writeFile(join(dir, "local/r.bin"), randomBytes(100_000));
    const queue = queue_of();
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/r.bin"), dir: false, size: 100_000 }, "");
    await settle(queue, (r) => r[0].status === "done" || r[0].status === "failed", "upload");
    expect(queue.records[0].status).toBe("done");
    expect(requests("PATCH", "/file-uploads/")).toHaveLength(2);
  });

  it("fails with the location text when the daemon answers a creation with a query", async () => {
    faults({ badLocation: `${sim.url}/file-uploads/0123456789abcdef0123456789abcdef?x=1` });
    await writeFile(join(dir, "local/q.txt"), "q");
    const queue = queue_of();
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/q.txt"), dir: false, size: 1 }, "");
    await settle(queue, (r) => r[0].status === "failed", "failure");
    expect(queue.records[0].message).toBe("Invalid upload location returned by qeld");
    expect(requests("PATCH", "/file-uploads/")).toHaveLength(0);
  });

  it("fails with the local-copy text when the staged copy is gone", async () => {
    await writeFile(join(dir, "local/s.txt"), "staged");
    const queue = queue_of();
    faults({ rate: 1 });
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/s.txt"), dir: false, size: 6 }, "");
    await settle(queue, (r) => r[0].sha256 !== "", "staged");
    const id = queue.records[0].id;
    queue.pause(id);
    await settle(queue, (r) => r[0].status === "paused", "paused");
    faults({ rate: null });
    await rm(join(dir, "staging", id));
    queue.resume(id);
    await settle(queue, (r) => r[0].status === "failed", "failure");
    expect(queue.records[0].message).toBe(TEXT.localCopyChanged);
  });

  it("cancels: deletes the unfinished upload on the daemon, discards the copy, removes the record; a forgotten one too", async () => {
    faults({ rate: 3_000_000 });
    await writeFile(join(dir, "local/c.bin"), randomBytes(9_000_000));
    // Reads are held until the cancel is done, so the cancel lands while a chunk is on its way.
    const held = gate();
    const reads: Promise<unknown>[] = [];
    const invoke = (cmd: string, args?: Record<string, unknown>) => {
      const answer = (async () => {
        const bytes = await native(cmd, args);
        if (cmd === "transfer_read") await held.opened;
        return bytes;
      })();
      if (cmd === "transfer_read") reads.push(answer);
      return answer;
    };
    const queue = new TransferQueue({ storage, invoke: invoke as never });
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/c.bin"), dir: false, size: 9_000_000 }, "");
    await settle(queue, (r) => !!r[0].url, "upload created");
    const id = queue.records[0].id;
    await queue.cancel(id);
    held.open();
    // Every held read has reached its reader, and what the reader does next (reading ahead or
    // stopping) happens before the next task.
    await Promise.allSettled(reads);
    await new Promise((done) => setImmediate(done));
    expect(queue.records).toEqual([]);
    expect(requests("DELETE", "/file-uploads/")).toHaveLength(1);
    // nothing reads the staged copy after it is discarded
    expect(native.calls.at(-1)).toEqual({ cmd: "transfer_discard", args: { id } });
    // A session the daemon no longer knows (404) counts as removed.
    storage.setItem(TRANSFERS_KEY, JSON.stringify([{ id, machineId: "m1", base: sim.url, kind: "upload", name: "c.bin", remotePath: "c.bin", size: 1, sha256: "a".repeat(64), bytes: 0, status: "paused", url: `${sim.url}/file-uploads/${"b".repeat(32)}` }]));
    const logged: { text: string; kind?: string }[] = [];
    const again = new TransferQueue({ storage, invoke: native as never, log: (text, kind) => logged.push({ text, kind }) });
    await again.cancel(id);
    expect(again.records).toEqual([]);
    expect(requests("DELETE", "/file-uploads/")).toHaveLength(2);
    expect(logged.filter((l) => l.kind === "error")).toEqual([]);
  });

  it("cancelling a folder while two of its files run takes every member out: nothing staged again, no staged copy left", async () => {
    await mkdir(join(dir, "local/four"));
    for (const n of [1, 2, 3, 4]) await writeFile(join(dir, `local/four/f${n}.bin`), randomBytes(1_000_000));
    // Chunks are held, so the first two stay in their data step until the test lets go.
    const reads = gate();
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "transfer_read") await reads.opened;
      return native(cmd, args);
    };
    const queue = new TransferQueue({ storage, invoke: invoke as never });
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/four"), dir: true, size: 0 }, "");
    await settle(queue, (r) => r.filter((t) => t.url).length === 2, "two uploads created");
    const ids = queue.records.map((r) => r.id);
    expect(queue.records.map((r) => r.status)).toEqual(["running", "running", "queued", "queued"]);
    // As the folder's row does it: every member at once.
    const cancelling = Promise.all(ids.map((id) => queue.cancel(id)));
    expect(queue.records).toEqual([]);
    await cancelling;
    reads.open();
    await runs_ended(queue, ids);
    expect(native.calls.filter((c) => c.cmd === "transfer_stage")).toHaveLength(2);
    expect(await readdir(join(dir, "staging"))).toEqual([]);
    expect(requests("POST", "/file-uploads/")).toHaveLength(2);
    expect(requests("DELETE", "/file-uploads/")).toHaveLength(2);
    expect(JSON.parse(storage.get(TRANSFERS_KEY)!)).toEqual([]);
  });

  describe("a cancel whose daemon does not delete the upload still removes the transfer and its staged copy", () => {
    // The daemon answers with an error, stays silent, or is not there at all.
    let held: ServerResponse[] = [];
    let daemon: Awaited<ReturnType<typeof serve>>;
    beforeAll(async () => {
      daemon = await serve((req, res) => {
        if (req.url?.startsWith("/error/")) return void res.writeHead(500, { "Content-Type": "application/json" }).end('{"error":"disk on fire"}');
        held.push(res);
      });
    });
    afterAll(async () => {
      held.forEach((res) => res.destroy());
      await daemon.close();
    });
    afterEach(() => {
      held.forEach((res) => res.destroy());
      held = [];
    });

    it.each([
      ["answers 500", "error", "disk on fire"],
      ["never answers", "silent", "timeout"],
      ["is unreachable", "away", "fetch failed"],
    ])("a daemon that %s", async (_name, kind, logged) => {
      let base = `${daemon.url}/${kind}`;
      if (kind === "away") {
        const gone = await serve(() => {});
        await gone.close();
        base = gone.url;
      }
      const record = await paused_upload(base, `${base}/file-uploads/${"c".repeat(32)}`);
      storage.setItem(TRANSFERS_KEY, JSON.stringify([record]));
      const lines: string[] = [];
      const queue = new TransferQueue({ storage, invoke: native as never, log: (text) => lines.push(text), deleteTimeoutMs: 200 });
      await queue.cancel(record.id);
      expect(queue.records).toEqual([]);
      expect(await readdir(join(dir, "staging"))).toEqual([]);
      expect(lines).toHaveLength(1);
      expect(lines[0]).toContain(`p.txt: removing the unfinished upload from ${base} failed`);
      expect(lines[0]).toContain(logged);
    });
  });

  it.each([
    ["pause", "staging"],
    ["cancel", "staging"],
    ["pause", "digesting the upload"],
    ["cancel", "digesting the upload"],
    ["pause", "digesting the download"],
  ])("a %s while %s takes effect without waiting for another reading of the whole file", async (act, step) => {
    const download = step === "digesting the download";
    const kept = gate();
    const reached = gate();
    const held = step === "staging" ? "transfer_stage" : "transfer_digest";
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === held) {
        reached.open();
        await kept.opened;
      }
      return native(cmd, args);
    };
    const queue = new TransferQueue({ storage, invoke: invoke as never });
    if (download) {
      await sim.state.files.put("v.bin", randomBytes(100_000));
      queue.enqueue_download("m1", sim.url, "v.bin", { name: "v.bin", size: 100_000 }, join(dir, "downloads"));
    } else {
      await writeFile(join(dir, "local/v.bin"), randomBytes(100_000));
      await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/v.bin"), dir: false, size: 100_000 }, "");
    }
    const id = queue.records[0].id;
    await reached.opened;
    if (act === "pause") {
      queue.pause(id);
      if (step !== "staging") {
        // The digest is still held: the run has not waited for it.
        await settle(queue, (r) => r[0].status === "paused", "paused");
        expect(queue.records[0].message).toBeUndefined();
      }
      kept.open();
      await runs_ended(queue, [id]);
      expect(queue.records[0]).toMatchObject({ status: "paused", message: undefined });
    } else {
      const cancelling = queue.cancel(id);
      if (step !== "staging") await cancelling;
      kept.open();
      await cancelling;
      await runs_ended(queue, [id]);
      expect(queue.records).toEqual([]);
      expect(await readdir(join(dir, "staging"))).toEqual([]);
    }
    const after = native.calls.slice(native.calls.findIndex((c) => c.cmd === held) + 1).map((c) => c.cmd);
    expect(after.filter((cmd) => !["transfer_discard", "transfer_digest"].includes(cmd))).toEqual([]);
    if (step === "staging") {
      expect(after).not.toContain("transfer_digest");
      if (act === "pause") expect(queue.records[0].sha256).toBe(sha(await readFile(join(dir, "local/v.bin"))));
    }
    expect(requests("POST", "/file-uploads/")).toHaveLength(0);
  });

  it.each([
    ["digest", (a: { sha256: string; size: number; name: string }) => ({ ...a, sha256: "0".repeat(64) })],
    ["size", (a: { sha256: string; size: number; name: string }) => ({ ...a, size: a.size + 1 })],
  ])("an upload whose verified %s differs is reported and not called done", async (_name, change) => {
    const data = randomBytes(100_000);
    await writeFile(join(dir, "local/u.bin"), data);
    // The first chunk waits until the verification answer is scripted for the upload's URL.
    const scripted = gate();
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "transfer_read") await scripted.opened;
      return native(cmd, args);
    };
    const queue = new TransferQueue({ storage, invoke: invoke as never });
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/u.bin"), dir: false, size: data.length }, "");
    await settle(queue, (r) => !!r[0].url, "upload created");
    const path = new URL(queue.records[0].url!).pathname + "/complete";
    // An answer that names another path: a client that took the answer would move the record there.
    sim.state.scripted.set(path, [{ status: 200, body: change({ sha256: sha(data), size: data.length, name: "elsewhere/u.bin" }), times: 1 }]);
    scripted.open();
    await settle(queue, (r) => r[0].status === "failed" || r[0].status === "done", "verification");
    expect(queue.records[0]).toMatchObject({ status: "failed", message: TEXT.uploadVerification, uploaded: true });
    expect(queue.records[0].finishedAt).toBeUndefined();
    // The staged copy stays for a retry, and the record keeps its own path.
    expect(native.calls.map((c) => c.cmd)).not.toContain("transfer_discard");
    expect(await readdir(join(dir, "staging"))).toEqual([queue.records[0].id]);
    expect(queue.records[0]).toMatchObject({ remotePath: "u.bin", name: "u.bin" });
  });

  it.each([
    ["500", true, { status: 500 }, ""],
    ["503", true, { status: 503 }, ""],
    ["409", true, { status: 409 }, ""],
    ["a cut connection", true, { cut: true }, ""],
    ["404", false, { status: 404 }, "no such upload"],
    ["423", false, { status: 423 }, "locked"],
    ["400", false, { status: 400 }, "bad chunk"],
    ["401", false, { status: 401 }, "This device needs to be paired again"],
  ])("a chunk answered with %s is retried: %s", async (_name, retried, fault, text) => {
    const data = randomBytes(100_000);
    await writeFile(join(dir, "local/t.bin"), data);
    const scripted = gate();
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "transfer_read") await scripted.opened;
      return native(cmd, args);
    };
    const queue = new TransferQueue({ storage, invoke: invoke as never });
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/t.bin"), dir: false, size: data.length }, "");
    await settle(queue, (r) => !!r[0].url, "upload created");
    if ("cut" in fault) faults({ cutPatch: 1 });
    else sim.state.scripted.set(new URL(queue.records[0].url!).pathname, [{ status: fault.status, body: { error: text || "try again" }, times: 1 }]);
    scripted.open();
    await settle(queue, (r) => r[0].status === "failed" || r[0].status === "done", "upload");
    const patches = requests("PATCH", "/file-uploads/").length;
    if (retried) {
      expect(queue.records[0].status).toBe("done");
      expect(patches).toBe(2);
      expect(sha(await sim.state.files.read("t.bin"))).toBe(sha(data));
    } else {
      expect(queue.records[0].status).toBe("failed");
      expect(queue.records[0].message).toContain(text);
      expect(patches).toBe(1);
    }
  });
});

describe("removing a computer", () => {
  afterEach(() => set_client_hooks({ token: () => sim.state.token }));

  it("deletes its unfinished uploads while its token still works, then drops its transfers and their staged copies", async () => {
    // This device is paired as a client of its own, whose token the removal revokes.
    const client = sim.state.add_client("this device");
    // A paused upload the daemon created, a paused download with staged bytes, another
    // computer's transfer, and (below) a running upload held in its data step.
    const created = await fetch(`${sim.url}/file-uploads/`, {
      method: "POST",
      headers: { Authorization: `Bearer ${client.token}`, "Tus-Resumable": "1.0.0", "Upload-Length": "6" },
    });
    const paused = await paused_upload(sim.url, new URL(created.headers.get("Location")!, `${sim.url}/file-uploads/`).href);
    const download: FileTransfer = { ...(await paused_upload(sim.url, "")), kind: "download", url: undefined, localDir: join(dir, "downloads"), etag: '"x"' };
    const other: FileTransfer = { ...(await paused_upload("http://127.0.0.1:9", "")), machineId: "m2", url: undefined };
    storage.setItem(TRANSFERS_KEY, JSON.stringify([paused, download, other]));

    const reads = gate();
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "transfer_read") await reads.opened;
      return native(cmd, args);
    };
    const queue = new TransferQueue({ storage, invoke: invoke as never });
    const tokens = new TokenStore(null, () => {});
    const app = new AppStore(null, () => {}, { tokens, end_transfers: (id, base) => queue.remove_machine(id, base) });
    app.set({
      machines: [
        { id: "m1", name: "sim", addresses: [{ id: "a1", url: sim.url }] },
        { id: "m2", name: "other", addresses: [{ id: "a2", url: "http://127.0.0.1:9" }] },
      ],
      activeMachineId: "m1",
    });
    await tokens.store(token_account("a1"), client.token);
    set_client_hooks({ token: (base) => token_for(app, base, tokens) });
    await writeFile(join(dir, "local/run.bin"), randomBytes(100_000));
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/run.bin"), dir: false, size: 100_000 }, "");
    await settle(queue, (r) => !!r[3].url, "the running upload created");
    const running = queue.records[3].id;
    expect(await readdir(sim.state.files.uploads)).toHaveLength(4);

    await app.deleteMachine("m1");
    expect(queue.records.map((r) => r.id)).toEqual([other.id]);
    const logged = sim.state.requests;
    const deletes = logged.filter((r: { method: string; path: string }) => r.method === "DELETE" && r.path.startsWith("/file-uploads/"));
    expect(deletes).toHaveLength(2);
    for (const d of deletes) expect(d.authorization).toBe(`Bearer ${client.token}`);
    const unpaired = logged.findIndex((r: { method: string; path: string }) => r.method === "DELETE" && r.path === "/pair");
    expect(unpaired).toBeGreaterThan(logged.indexOf(deletes[1]));
    // The daemon holds neither upload any more (each is a data file and its description).
    expect(await readdir(sim.state.files.uploads)).toEqual([]);

    reads.open();
    await runs_ended(queue, [running]);
    const stored_ids = () => JSON.parse(storage.get(TRANSFERS_KEY)!).map((r: FileTransfer) => r.id);
    const until = Date.now() + 20_000;
    while (((await readdir(join(dir, "staging"))).length > 1 || stored_ids().length > 1) && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
    expect(await readdir(join(dir, "staging"))).toEqual([other.id]);
    expect(stored_ids()).toEqual([other.id]);
  });
});

describe("downloads", () => {
  it("downloads in ranged chunks with If-Match, verifies and places without overwriting", async () => {
    const data = randomBytes(9_000_000);
    await sim.state.files.put("docs/a file.bin", data);
    await writeFile(join(dir, "downloads/a file.bin"), "already here");
    const queue = queue_of();
    queue.enqueue_download("m1", sim.url, "docs/a file.bin", { name: "a file.bin", size: data.length }, join(dir, "downloads"));
    await settle(queue, (r) => r[0].status === "done" || r[0].status === "failed", "download");
    const [r] = queue.records;
    expect(r.message).toBeUndefined();
    expect(r.localPath).toBe(join(dir, "downloads/a file (1).bin"));
    expect(sha(await readFile(r.localPath!))).toBe(sha(data));
    const gets = requests("GET", "/files/docs/a%20file.bin");
    expect(gets).toHaveLength(3);
  });

  it("downloads an empty file with no GET", async () => {
    await sim.state.files.put("empty.txt", Buffer.alloc(0));
    const queue = queue_of();
    queue.enqueue_download("m1", sim.url, "empty.txt", { name: "empty.txt", size: 0 }, join(dir, "downloads"));
    await settle(queue, (r) => r[0].status === "done", "download");
    expect(requests("GET", "/files/")).toHaveLength(0);
    expect((await readFile(join(dir, "downloads/empty.txt"))).length).toBe(0);
  });

  it("resumes from the staged length after a pause and asks for the next range", async () => {
    faults({ rate: 4_000_000 });
    const data = randomBytes(20_000_000);
    await sim.state.files.put("r.bin", data);
    const queue = queue_of();
    queue.enqueue_download("m1", sim.url, "r.bin", { name: "r.bin", size: data.length }, join(dir, "downloads"));
    await settle(queue, (r) => r[0].bytes > 0, "first chunk");
    queue.pause(queue.records[0].id);
    await settle(queue, (r) => r[0].status === "paused", "paused");
    faults({ rate: null });
    // Whole chunks only, and not all of them: a chunk on its way when the pause came is dropped.
    const staged = queue.records[0].bytes;
    expect(staged % 4_194_304).toBe(0);
    expect(staged).toBeGreaterThan(0);
    expect(staged).toBeLessThan(16_777_216);
    expect(await native("transfer_size", { id: queue.records[0].id })).toBe(staged);
    const before = native.calls.length;
    queue.resume(queue.records[0].id);
    await settle(queue, (r) => r[0].status === "done", "done");
    const ranges = native.calls.slice(before).filter((c) => c.cmd === "transfer_append").map((c) => c.args.offset);
    const rest: number[] = [];
    for (let at = staged; at < data.length; at += 4_194_304) rest.push(at);
    expect(ranges).toEqual(rest);
    expect(sha(await readFile(join(dir, "downloads/r.bin")))).toBe(sha(data));
  });

  it("fetches the next two chunks while the one before is written; a failed write ends the run with its text", async () => {
    const data = randomBytes(27_000_000);
    await sim.state.files.put("w.bin", data);
    const ranges = () => requests("GET", "/files/w.bin").length;
    // The first write waits until the two chunks after it are on their way: without both in
    // flight during the write they never are.
    const invoke = async (cmd: string, args: Record<string, unknown>) => {
      if (cmd === "transfer_append" && args.offset === 0) {
        const until = Date.now() + 10_000;
        while (ranges() < 3) {
          if (Date.now() > until) throw new Error("the next chunk was not asked for during the write");
          await new Promise((r) => setTimeout(r, 10));
        }
      }
      if (cmd === "transfer_append" && args.offset === 4_194_304) throw "No space left on device (os error 28)";
      return native(cmd, args);
    };
    const queue = new TransferQueue({ storage, invoke: invoke as never });
    queue.enqueue_download("m1", sim.url, "w.bin", { name: "w.bin", size: data.length }, join(dir, "downloads"));
    await settle(queue, (r) => r[0].status === "failed" || r[0].status === "done", "failure");
    expect(queue.records[0]).toMatchObject({ status: "failed", message: "No space left on device (os error 28)", bytes: 4_194_304 });
    expect(native.calls.filter((c) => c.cmd === "transfer_append").map((c) => c.args.offset)).toEqual([0]);
    // At most the two chunks in flight when the failure showed were asked for beyond it, of seven.
    expect(ranges()).toBeLessThanOrEqual(5);
    expect(await native("transfer_size", { id: queue.records[0].id })).toBe(4_194_304);
  });

  it.each([
    ["cut at the start", { cut: 1, cutAfter: 0 }],
    ["cut in the second chunk", { cut: 1, cutAfter: 1 }],
  ])("a connection %s fails with the short-chunk text, keeps the staged bytes, and Retry finishes it", async (_name, fault) => {
    const data = randomBytes(6_000_000);
    await sim.state.files.put("c.bin", data);
    faults(fault);
    const queue = queue_of();
    queue.enqueue_download("m1", sim.url, "c.bin", { name: "c.bin", size: data.length }, join(dir, "downloads"));
    await settle(queue, (r) => r[0].status === "failed" || r[0].status === "done", "failure");
    expect(queue.records[0].message).toBe(TEXT.shortChunk);
    const staged = queue.records[0].bytes;
    expect(staged).toBe(fault.cutAfter ? 4_194_304 : 0);
    queue.resume(queue.records[0].id);
    await settle(queue, (r) => r[0].status === "done" || r[0].status === "failed", "retry");
    expect(queue.records[0].status).toBe("done");
    expect(sha(await readFile(join(dir, "downloads/c.bin")))).toBe(sha(data));
  });

  it("a file changed during the download or while paused gives the matching text", async () => {
    faults({ rate: 4_000_000 });
    // Long enough that chunks are still to be asked for when the file changes, with two on their
    // way, even on a busy machine: the failure ends the run, so the length costs nothing.
    await sim.state.files.put("ch.bin", randomBytes(48_000_000));
    const queue = queue_of();
    queue.enqueue_download("m1", sim.url, "ch.bin", { name: "ch.bin", size: 48_000_000 }, join(dir, "downloads"));
    await settle(queue, (r) => r[0].bytes > 0, "first chunk");
    await sim.state.files.put("ch.bin", randomBytes(10_000_000));
    await settle(queue, (r) => r[0].status === "failed", "failure");
    expect(queue.records[0].message).toBe(TEXT.changedDuring);
    queue.resume(queue.records[0].id);
    await settle(queue, (r) => r[0].status === "failed", "failure on resume");
    expect(queue.records[0].message).toBe(TEXT.changedBeforeResume);
  });

  describe("answers that do not hold up", () => {
    // The test's own daemon serves one 5,000,000-byte file; each case spoils one part of its answers.
    const data = randomBytes(5_000_000);
    const ETAG = '"v1"';
    interface Answer {
      status: number;
      headers: Record<string, string>;
      body: Buffer;
      cut?: boolean;
    }
    let spoil: { head?: (h: Record<string, string>) => void; get?: (a: Answer) => void } = {};
    let daemon: Awaited<ReturnType<typeof serve>>;
    beforeAll(async () => {
      daemon = await serve((req, res) => {
        if (req.method === "HEAD") {
          const headers: Record<string, string> = { "Content-Length": String(data.length), ETag: ETAG, "X-Content-SHA256": sha(data) };
          spoil.head?.(headers);
          return void res.writeHead(200, headers).end();
        }
        const [, start, end] = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? "")!.map(Number);
        const body = data.subarray(start, end + 1);
        const answer: Answer = {
          status: 206,
          headers: { ETag: ETAG, "Content-Range": `bytes ${start}-${end}/${data.length}`, "Content-Length": String(body.length) },
          body,
        };
        spoil.get?.(answer);
        res.writeHead(answer.status, answer.headers);
        if (!answer.cut) return void res.end(answer.body);
        res.write(answer.body.subarray(0, answer.body.length >> 1), () => res.destroy());
      });
    });
    afterAll(() => daemon.close());
    beforeEach(() => {
      spoil = {};
    });

    const bad_info = TEXT.badFileInfo;
    it.each<[string, typeof spoil, string]>([
      ["no size", { head: (h) => void delete h["Content-Length"] }, bad_info],
      ["a size beyond 2^53 - 1", { head: (h) => void (h["Content-Length"] = "9007199254740992") }, bad_info],
      ["no ETag", { head: (h) => void delete h.ETag }, bad_info],
      ["a digest in capitals", { head: (h) => void (h["X-Content-SHA256"] = sha(data).toUpperCase()) }, bad_info],
      ["a digest too short", { head: (h) => void (h["X-Content-SHA256"] = sha(data).slice(1)) }, bad_info],
      ["412 to a range", { get: (a) => Object.assign(a, { status: 412, body: Buffer.alloc(0), headers: {} }) }, TEXT.changedDuring],
      [
        "500 to a range",
        { get: (a) => Object.assign(a, { status: 500, body: Buffer.from('{"error":"disk on fire"}'), headers: { "Content-Type": "application/json" } }) },
        "disk on fire",
      ],
      ["another ETag with the range", { get: (a) => void (a.headers.ETag = '"v2"') }, TEXT.changedDuring],
      ["200 with the whole file", { get: (a) => Object.assign(a, { status: 200, body: data, headers: { ETag: ETAG, "Content-Length": String(data.length) } }) }, TEXT.badRange],
      ["another range", { get: (a) => void (a.headers["Content-Range"] = a.headers["Content-Range"].replace("bytes 0-", "bytes 1-")) }, TEXT.badRange],
      ["a range of another total", { get: (a) => void (a.headers["Content-Range"] += "0") }, TEXT.badRange],
      [
        "a length that is not the range's",
        { get: (a) => Object.assign(a, { body: a.body.subarray(1), headers: { ...a.headers, "Content-Length": String(a.body.length - 1) } }) },
        TEXT.badChunkSize,
      ],
      ["a body cut short", { get: (a) => void (a.cut = true) }, TEXT.shortChunk],
    ])("%s fails the download with its text and places nothing", async (_name, spoiled, text) => {
      spoil = spoiled;
      const queue = queue_of();
      queue.enqueue_download("m1", daemon.url, "f.bin", { name: "f.bin", size: data.length }, join(dir, "downloads"));
      await settle(queue, (r) => r[0].status === "failed" || r[0].status === "done", "the download to end");
      expect(queue.records[0]).toMatchObject({ status: "failed", message: text });
      expect(native.calls.map((c) => c.cmd)).not.toContain("transfer_place");
      expect(await readdir(join(dir, "downloads"))).toEqual([]);
    });

    it.each<[string, { etag?: string; staged: number }]>([
      ["the file has another ETag than when it began", { etag: '"v0"', staged: 0 }],
      ["more is staged than the file holds", { etag: ETAG, staged: data.length + 1 }],
      ["bytes are staged but no ETag was kept", { staged: 10 }],
    ])("a download resumed when %s asks to download the new version", async (_name, stored) => {
      const id = crypto.randomUUID();
      await writeFile(join(dir, "staging", id), data.length < stored.staged ? Buffer.concat([data, Buffer.alloc(1)]) : data.subarray(0, stored.staged));
      const record: FileTransfer = { id, machineId: "m1", base: daemon.url, kind: "download", name: "f.bin", remotePath: "f.bin", localDir: join(dir, "downloads"), size: data.length, sha256: "", bytes: stored.staged, status: "paused", etag: stored.etag };
      storage.setItem(TRANSFERS_KEY, JSON.stringify([record]));
      const queue = queue_of();
      queue.resume(id);
      await settle(queue, (r) => r[0].status === "failed" || r[0].status === "done", "the download to end");
      expect(queue.records[0]).toMatchObject({ status: "failed", message: TEXT.changedBeforeResume });
      expect(native.calls.map((c) => c.cmd)).toEqual(["transfer_size"]);
    });

    it("a download whose digest does not match is never placed, and keeps its staged bytes", async () => {
      spoil = { head: (h) => void (h["X-Content-SHA256"] = sha(Buffer.from("something else"))) };
      const queue = queue_of();
      queue.enqueue_download("m1", daemon.url, "f.bin", { name: "f.bin", size: data.length }, join(dir, "downloads"));
      await settle(queue, (r) => r[0].status === "failed" || r[0].status === "done", "the download to end");
      expect(queue.records[0]).toMatchObject({ status: "failed", message: TEXT.checksum, bytes: data.length });
      expect(queue.records[0].localPath).toBeUndefined();
      expect(native.calls.map((c) => c.cmd)).not.toContain("transfer_place");
      expect(await readdir(join(dir, "downloads"))).toEqual([]);
      expect(sha(await readFile(join(dir, "staging", queue.records[0].id)))).toBe(sha(data));
    });
  });
});

describe("persistence", () => {
  it("drops bad records and brings running and queued ones back paused; nothing starts by itself", () => {
    const good = { id: "0f8fad5b-d9cb-469f-a165-70867728950e", machineId: "m", base: "http://h", kind: "upload", status: "running" };
    const stored = [
      good,
      { ...good, id: "0F8FAD5B-D9CB-469F-A165-70867728950E" },
      { ...good, id: "short" },
      { ...good, id: "0f8fad5bd9cb469fa16570867728950e", status: "queued" },
      { ...good, id: "0f8fad5bd9cb469fa16570867728950f", base: 3 },
      { ...good, id: "0f8fad5bd9cb469fa16570867728950a", machineId: null },
      { ...good, id: "0f8fad5bd9cb469fa16570867728950b", status: "done" },
      "junk",
    ];
    const s = memory_storage();
    s.setItem(TRANSFERS_KEY, JSON.stringify(stored));
    expect(restore_transfers(s).map((r) => [r.id.slice(-1), r.status])).toEqual([
      ["e", "paused"],
      ["e", "paused"],
      ["b", "done"],
    ]);
    s.setItem(TRANSFERS_KEY, "{not json");
    expect(restore_transfers(s)).toEqual([]);
    s.setItem(TRANSFERS_KEY, JSON.stringify([good]));
    const queue = new TransferQueue({ storage: s, invoke: native as never });
    expect(queue.records[0].status).toBe("paused");
    expect(queue.is_running(good.id)).toBe(false);
  });

  it("a transfer stopped by a restart reads as paused, not as the step it was in; a failure keeps its text", () => {
    const base = { machineId: "m", base: "http://h", kind: "upload", name: "n", remotePath: "n", size: 1, sha256: "", bytes: 0 };
    const s = memory_storage();
    s.setItem(
      TRANSFERS_KEY,
      JSON.stringify([
        { ...base, id: "0f8fad5b-d9cb-469f-a165-70867728950a", status: "running", message: TEXT.verifyingUpload },
        { ...base, id: "0f8fad5b-d9cb-469f-a165-70867728950b", status: "queued", message: TEXT.preparing },
        { ...base, id: "0f8fad5b-d9cb-469f-a165-70867728950c", status: "paused", message: TEXT.verifyingDownload },
        { ...base, id: "0f8fad5b-d9cb-469f-a165-70867728950d", status: "failed", message: "disk on fire" },
      ]),
    );
    const restored = restore_transfers(s);
    expect(restored.map((r) => [r.status, r.message])).toEqual([
      ["paused", undefined],
      ["paused", undefined],
      ["paused", undefined],
      ["failed", "disk on fire"],
    ]);
    expect(transfer_groups(restored).map((g) => g.message)).toEqual([undefined, undefined, undefined, "disk on fire"]);
  });

  it("groups by folder upload and orders the status", () => {
    const rec = (id: string, status: FileTransfer["status"], extra: Partial<FileTransfer> = {}): FileTransfer => ({
      id, machineId: "m", base: "b", kind: "upload", name: id, remotePath: id, size: 10, sha256: "", bytes: 4, status, ...extra,
    });
    const groups = transfer_groups([
      rec("a", "paused", { group: "g", groupName: "photos" }),
      rec("b", "done"),
      rec("c", "running", { group: "g", groupName: "photos", message: "Verifying upload…" }),
      rec("d", "failed", { group: "g", groupName: "photos", message: "boom" }),
      rec("e", "queued"),
    ]);
    expect(groups).toEqual([
      { key: "g", ids: ["a", "c", "d"], kind: "upload", name: "photos", count: 3, bytes: 12, size: 30, status: "failed", message: "Verifying upload…" },
      { key: "e", ids: ["e"], kind: "upload", name: "e", count: 1, bytes: 4, size: 10, status: "queued", message: undefined },
    ]);
  });
});

describe("transfers left behind by a computer's end or a daemon's hiccup", () => {
  it("a folder still being walked when its computer is removed adds no transfers for it and stages nothing", async () => {
    await mkdir(join(dir, "local/walked"));
    for (const n of [1, 2]) await writeFile(join(dir, `local/walked/f${n}.bin`), randomBytes(1_000));
    const reached = gate();
    const walk = gate();
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "local_walk") {
        reached.open();
        await walk.opened;
      }
      return native(cmd, args);
    };
    const queue = new TransferQueue({ storage, invoke: invoke as never });
    const enqueue = queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/walked"), dir: true, size: 0 }, "");
    await reached.opened;
    await queue.remove_machine("m1");
    walk.open();
    await enqueue.catch(() => {});
    await runs_ended(queue, queue.records.map((r) => r.id));
    expect(queue.records.filter((r) => r.machineId === "m1")).toEqual([]);
    expect(native.calls.filter((c) => c.cmd === "transfer_stage")).toHaveLength(0);
    expect(await readdir(join(dir, "staging"))).toEqual([]);
  });

  it("removing one address of a computer ends the transfers made on it: no record and no staged copy stay behind", async () => {
    const created = await fetch(`${sim.url}/file-uploads/`, {
      method: "POST",
      headers: { Authorization: `Bearer ${sim.state.token}`, "Tus-Resumable": "1.0.0", "Upload-Length": "6" },
    });
    const record = await paused_upload(sim.url, new URL(created.headers.get("Location")!, `${sim.url}/file-uploads/`).href);
    storage.setItem(TRANSFERS_KEY, JSON.stringify([record]));
    const queue = queue_of();
    const app = new AppStore(null, () => {}, { tokens: new TokenStore(null, () => {}), end_transfers: (id, base) => queue.remove_machine(id, base) });
    app.set({
      machines: [{ id: "m1", name: "sim", addresses: [{ id: "a1", url: sim.url }, { id: "a2", url: "http://127.0.0.1:9" }], route: "a1" }],
      activeMachineId: "m1",
    });
    await app.removeAddress("m1", "a1");
    // The transfer can no longer show (its base is no computer's address) nor authenticate.
    const until = Date.now() + 10_000;
    while ((queue.records.length > 0 || (await readdir(join(dir, "staging"))).length > 0) && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
    expect(queue.records).toEqual([]);
    expect(await readdir(join(dir, "staging"))).toEqual([]);
    expect(requests("DELETE", "/file-uploads/")).toHaveLength(1);
  });

  it("a resumed upload whose offset request meets a 503 retries it and keeps its upload instead of creating another", async () => {
    const created = await fetch(`${sim.url}/file-uploads/`, {
      method: "POST",
      headers: { Authorization: `Bearer ${sim.state.token}`, "Tus-Resumable": "1.0.0", "Upload-Length": "6" },
    });
    const url = new URL(created.headers.get("Location")!, `${sim.url}/file-uploads/`).href;
    const record = await paused_upload(sim.url, url);
    storage.setItem(TRANSFERS_KEY, JSON.stringify([record]));
    sim.state.scripted.set(new URL(url).pathname, [{ status: 503, body: { error: "busy" }, times: 1 }]);
    const queue = queue_of();
    queue.resume(record.id);
    await settle(queue, (r) => r[0].status === "done" || r[0].status === "failed", "the upload to end");
    // Only the test's own creation: the daemon's passing 503 does not start the file over.
    expect(requests("POST", "/file-uploads/").filter((r: { path: string }) => r.path === "/file-uploads/")).toHaveLength(1);
    expect(queue.records[0].url).toBe(url);
  });
});

describe("a staged copy never outlives every record of it", () => {
  const stored = (): FileTransfer[] => JSON.parse(storage.get(TRANSFERS_KEY) ?? "[]");

  it("a cancel while staging keeps the record stored, out of the list and never started, until a later start discards the copy", async () => {
    await writeFile(join(dir, "local/v.bin"), randomBytes(100_000));
    const reached = gate();
    const copied = gate();
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "transfer_stage") {
        // The copy is under way, and does not end before the window quits.
        await writeFile(join(dir, "staging", args!.id as string), "part of the copy");
        reached.open();
        await copied.opened;
      }
      return native(cmd, args);
    };
    const queue = new TransferQueue({ storage, invoke: invoke as never });
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/v.bin"), dir: false, size: 100_000 }, "");
    const id = queue.records[0].id;
    await reached.opened;
    const cancelling = queue.cancel(id);
    expect(queue.records).toEqual([]);
    expect(stored()).toMatchObject([{ id, ended: true }]);

    // The window quits here and starts again on the same stored list.
    const calls = native.calls.length;
    const again = new TransferQueue({ storage, invoke: native as never });
    expect(again.records).toEqual([]);
    again.resume(id);
    expect(again.is_running(id)).toBe(false);
    await again.clean_up();
    expect(await readdir(join(dir, "staging"))).toEqual([]);
    expect(stored()).toEqual([]);
    expect(native.calls.slice(calls).map((c) => c.cmd)).toEqual(["transfer_discard", "transfer_list"]);

    // The run of the window that quit is let go, so this test leaves nothing running.
    copied.open();
    await cancelling;
    await runs_ended(queue, [id]);
    expect(await readdir(join(dir, "staging"))).toEqual([]);
  });

  it.each([["a cancel"], ["removing its computer"]])("after %s whose discard fails, the record stays stored until the next start discards the copy", async (how) => {
    const record = await paused_upload(sim.url, "");
    delete record.url;
    storage.setItem(TRANSFERS_KEY, JSON.stringify([record]));
    const lines: string[] = [];
    let refused = false;
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "transfer_discard") {
        refused = true;
        throw new Error("Permission denied (os error 13)");
      }
      return native(cmd, args);
    };
    const queue = new TransferQueue({ storage, invoke: invoke as never, log: (text) => lines.push(text) });
    if (how === "a cancel") await expect(queue.cancel(record.id)).rejects.toThrow("Permission denied (os error 13)");
    else {
      await queue.remove_machine("m1");
      await settle(queue, () => refused && lines.length > 0, "the discard refused");
      expect(lines).toEqual(["p.txt: discarding the local copy failed: Permission denied (os error 13)"]);
    }
    expect(queue.records).toEqual([]);
    expect(stored()).toMatchObject([{ id: record.id, ended: true }]);
    expect(await readdir(join(dir, "staging"))).toEqual([record.id]);

    const again = new TransferQueue({ storage, invoke: native as never });
    expect(again.records).toEqual([]);
    await again.clean_up();
    expect(await readdir(join(dir, "staging"))).toEqual([]);
    expect(stored()).toEqual([]);
  });

  it("a start discards the staged files no stored transfer names, and keeps those of stored transfers and of one started meanwhile", async () => {
    const kept = await paused_upload(sim.url, "");
    const stray = crypto.randomUUID();
    await writeFile(join(dir, "staging", stray), "left by a record that was lost");
    storage.setItem(TRANSFERS_KEY, JSON.stringify([kept]));
    const data = randomBytes(100_000);
    await writeFile(join(dir, "local/new.bin"), data);
    const listing = gate();
    const reads = gate();
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      // The listing is taken once the new upload has its copy; its answer is read after that.
      if (cmd === "transfer_list") await listing.opened;
      if (cmd === "transfer_read") await reads.opened;
      return native(cmd, args);
    };
    const lines: string[] = [];
    const queue = new TransferQueue({ storage, invoke: invoke as never, log: (text) => lines.push(text) });
    const cleaning = queue.clean_up();
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/new.bin"), dir: false, size: data.length }, "");
    await settle(queue, (r) => r[1]?.sha256 !== "", "the new upload staged");
    const started = queue.records[1].id;
    listing.open();
    await cleaning;
    expect((await readdir(join(dir, "staging"))).sort()).toEqual([kept.id, started].sort());
    expect(lines).toEqual(["discarding 1 staged copy that no transfer names"]);
    reads.open();
    await settle(queue, (r) => r[1].status === "done" || r[1].status === "failed", "the new upload");
    expect(queue.records[1].status).toBe("done");
    expect(queue.records[0]).toMatchObject({ id: kept.id, status: "paused" });
  });

  it.each([
    ["its computer's token is still kept", true, 1],
    ["its computer is no longer paired", false, 0],
  ])("a start finishes removing the unfinished upload of a transfer ended in an earlier run when %s, then discards its copy", async (_, paired, deletes) => {
    const created = await fetch(`${sim.url}/file-uploads/`, {
      method: "POST",
      headers: { Authorization: `Bearer ${sim.state.token}`, "Tus-Resumable": "1.0.0", "Upload-Length": "6" },
    });
    const record = await paused_upload(sim.url, new URL(created.headers.get("Location")!, `${sim.url}/file-uploads/`).href, { ended: true });
    storage.setItem(TRANSFERS_KEY, JSON.stringify([record]));
    const held = (await readdir(sim.state.files.uploads)).length;
    expect(held).toBeGreaterThan(0);
    set_client_hooks({ token: () => (paired ? sim.state.token : undefined) });
    try {
      const queue = queue_of();
      expect(queue.records).toEqual([]);
      await queue.clean_up();
    } finally {
      set_client_hooks({ token: () => sim.state.token });
    }
    expect(requests("DELETE", "/file-uploads/")).toHaveLength(deletes);
    expect(await readdir(sim.state.files.uploads)).toHaveLength(deletes ? 0 : held);
    expect(await readdir(join(dir, "staging"))).toEqual([]);
    expect(stored()).toEqual([]);
  });

  it("a second window's start keeps the staged copy of a transfer the first window started after the second read the stored list", async () => {
    const stray = crypto.randomUUID();
    await writeFile(join(dir, "staging", stray), "left by a record that was lost");
    const data = randomBytes(100_000);
    await writeFile(join(dir, "local/other.bin"), data);
    const listing = gate();
    const reads = gate();
    const lines: string[] = [];
    const second = new TransferQueue({
      storage,
      invoke: (async (cmd: string, args?: Record<string, unknown>) => {
        if (cmd === "transfer_list") await listing.opened;
        return native(cmd, args);
      }) as never,
      log: (text) => lines.push(text),
    });
    const cleaning = second.clean_up();
    const first = new TransferQueue({
      storage,
      invoke: (async (cmd: string, args?: Record<string, unknown>) => {
        if (cmd === "transfer_read") await reads.opened;
        return native(cmd, args);
      }) as never,
    });
    await first.enqueue_upload("m1", sim.url, { path: join(dir, "local/other.bin"), dir: false, size: data.length }, "");
    await settle(first, (r) => r[0]?.sha256 !== "", "the first window's upload staged");
    const started = first.records[0].id;
    listing.open();
    await cleaning;
    expect(await readdir(join(dir, "staging"))).toEqual([started]);
    expect(second.records).toEqual([]);
    reads.open();
    await settle(first, (r) => r[0].status === "done" || r[0].status === "failed", "the first window's upload");
    expect(first.records[0].status).toBe("done");
  });
});
