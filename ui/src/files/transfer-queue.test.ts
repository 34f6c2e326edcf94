import { createHash, randomBytes } from "node:crypto";
import { mkdir, mkdtemp, readFile, rm, writeFile, readdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { set_client_hooks } from "../daemon/client";
import { native_double, type NativeDouble } from "./test-native";
import { restore_transfers, transfer_groups, TransferQueue, TRANSFERS_KEY, TEXT, type FileTransfer } from "./transfer-queue";
import type { KeyValueStorage } from "../stores/persistence";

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
    const queue = queue_of();
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/notes.txt"), dir: false, size: 5 }, "");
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
    let release!: () => void;
    const held = new Promise<void>((done) => (release = done));
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      const answer = await native(cmd, args);
      if (cmd === "transfer_read") await held;
      return answer;
    };
    const queue = new TransferQueue({ storage, invoke: invoke as never });
    await queue.enqueue_upload("m1", sim.url, { path: join(dir, "local/c.bin"), dir: false, size: 9_000_000 }, "");
    await settle(queue, (r) => !!r[0].url, "upload created");
    const id = queue.records[0].id;
    await queue.cancel(id);
    release();
    await new Promise((done) => setTimeout(done, 100));
    expect(queue.records).toEqual([]);
    expect(requests("DELETE", "/file-uploads/")).toHaveLength(1);
    // nothing reads the staged copy after it is discarded
    expect(native.calls.at(-1)).toEqual({ cmd: "transfer_discard", args: { id } });
    // A session the daemon no longer knows (404) counts as removed.
    storage.setItem(TRANSFERS_KEY, JSON.stringify([{ id, machineId: "m1", base: sim.url, kind: "upload", name: "c.bin", remotePath: "c.bin", size: 1, sha256: "a".repeat(64), bytes: 0, status: "paused", url: `${sim.url}/file-uploads/${"b".repeat(32)}` }]));
    const again = queue_of();
    await again.cancel(id);
    expect(again.records).toEqual([]);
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
