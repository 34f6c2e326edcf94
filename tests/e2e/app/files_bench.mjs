// Upload and download of one large file between the shipped program and the simulated daemon on
// loopback, beside curl making the same requests (4 MiB tus PATCHes and 4 MiB ranged GETs, one
// after the other) against the same daemon in the same run. Like a peer that keeps its connection,
// curl runs once per direction with all of that direction's requests (`--next` between them), so
// neither its start-up nor a new connection is counted per chunk. Prints figures and ratios.
// Then where the program's time goes, each part timed alone: staging (the native copy and its
// SHA-256), hashing alone, the bridge carrying 4 MiB each way, and the web view's own HTTP for a
// 4 MiB ranged GET. QEL_FILES_BENCH_MIB sets the size (1024 by default); QEL_FILES_BENCH_PARTS=1
// times the parts alone, without the whole transfers.
import { execSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, openSync, closeSync, readSync, rmSync, unlinkSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freshHome, invoke, waitFor } from "./lib/harness.mjs";
import { option, startPaired, DOWNLOAD_BUTTON, LOCAL_LIST, REFRESH_LOCAL, REMOTE_LIST, UPLOAD_BUTTON } from "./lib/files.mjs";
import { startSim } from "./lib/services.mjs";

const MiB = 1024 * 1024;
const CHUNK = 4 * MiB;
const size = Number(process.env.QEL_FILES_BENCH_MIB || 1024) * MiB;
const partsOnly = process.env.QEL_FILES_BENCH_PARTS === "1";
const rate = (bytes, ms) => bytes / 1e6 / (ms / 1000);

function curl(args, { stdout } = {}) {
  return new Promise((ok, fail) => {
    const child = spawn("curl", ["-sS", "--fail", ...args], { stdio: ["ignore", stdout ?? "pipe", "inherit"] });
    let out = "";
    child.stdout?.on("data", (d) => (out += d));
    child.on("exit", (code) => (code === 0 ? ok(out) : fail(new Error(`curl ${args.join(" ")}: ${code}`))));
  });
}

/** A curl config file of one request per entry, with `next` between them: one process, one connection. */
function curlConfig(dir, name, requests) {
  const quote = (v) => `"${String(v).replace(/\\/g, "\\\\").replace(/"/g, '\\"')}"`;
  const text = requests
    .map((options) =>
      options.map(([key, value]) => (value === undefined ? key : `${key} = ${quote(value)}`)).join("\n"),
    )
    .join("\nnext\n");
  const path = join(dir, name);
  writeFileSync(path, text + "\n");
  return path;
}

const sim = await startSim();
const token = (await sim.control("info", "GET")).token;
const { directory: share } = await sim.control("files", "GET");
const auth = ["-H", `Authorization: Bearer ${token}`];

// The daemon's own file for both downloads.
await sim.control("files/put", "POST", { path: "bench-down.bin", size });
const source = join(share, "bench-down.bin");

const home = freshHome();
const { app, downloads } = await startPaired(home, sim, token);
if (!partsOnly) await whole();

async function whole() {
const scratch = mkdtempSync(join(tmpdir(), "qel-files-bench-curl-"));
try {
// curl upload: creation, then PATCH after PATCH of 4 MiB, each from its own slice of the file
// (cut before the clock starts), all in one process.
const slices = [];
{
  const fd = openSync(source, "r");
  const buffer = Buffer.alloc(CHUNK);
  for (let at = 0; at < size; at += CHUNK) {
    const length = readSync(fd, buffer, 0, Math.min(CHUNK, size - at), at);
    const path = join(scratch, `slice-${slices.length}`);
    const out = openSync(path, "w");
    writeSync(out, buffer, 0, length);
    closeSync(out);
    slices.push({ at, length, path });
  }
  closeSync(fd);
}
const authHeader = ["header", `Authorization: Bearer ${token}`];
let t = performance.now();
const head = await curl([...auth, "-D", "-", "-o", "/dev/null", "-X", "POST", "-H", "Tus-Resumable: 1.0.0", "-H", `Upload-Length: ${size}`, "-H", "Upload-Metadata: filename Y3VybC11cC5iaW4=", `${sim.url}/file-uploads/`]);
const location = new URL(/location: (\S+)/i.exec(head)[1], `${sim.url}/file-uploads/`).href;
await curl(["-K", curlConfig(scratch, "up.conf", slices.map(({ at, length, path }) => [
  ["url", location],
  ["request", "PATCH"],
  ["fail"],
  ["output", "/dev/null"],
  authHeader,
  ["header", "Tus-Resumable: 1.0.0"],
  ["header", `Upload-Offset: ${at}`],
  ["header", "Content-Type: application/offset+octet-stream"],
  ["header", `Content-Length: ${length}`],
  ["data-binary", `@${path}`],
]))]);
const curlUp = performance.now() - t;

// curl download: ranged GETs with If-Match, in one process, their bodies one after the other into
// one file.
const etag = /etag: (\S+)/i.exec(await curl([...auth, "-I", `${sim.url}/files/bench-down.bin`]))[1];
const ranges = [];
for (let at = 0; at < size; at += CHUNK) ranges.push([at, Math.min(at + CHUNK, size) - 1]);
const downConfig = curlConfig(scratch, "down.conf", ranges.map(([at, end]) => [
  ["url", `${sim.url}/files/bench-down.bin`],
  ["fail"],
  authHeader,
  ["header", `Range: bytes=${at}-${end}`],
  ["header", `If-Match: ${etag}`],
]));
const curlOut = join(share, "..", `curl-down-${process.pid}.bin`);
t = performance.now();
const fd = openSync(curlOut, "w");
await curl(["-K", downConfig], { stdout: fd });
closeSync(fd);
const curlDown = performance.now() - t;
unlinkSync(curlOut);

// The program: the Files dialog moves the same file each way.

// Download first: the uploaded file then comes from the Downloads folder.
await waitFor("the remote listing", () => app.element(option(REMOTE_LIST, "bench-down.bin")).catch(() => null), 60000);
await app.click(option(REMOTE_LIST, "bench-down.bin"));
t = performance.now();
await app.click(DOWNLOAD_BUTTON);
await waitFor("the download", () => existsSync(join(downloads, "bench-down.bin")), 3_600_000);
const appDown = performance.now() - t;

await app.click(REFRESH_LOCAL);
await waitFor("the local listing", () => app.element(option(LOCAL_LIST, "bench-down.bin")).catch(() => null), 60000);
await app.click(option(LOCAL_LIST, "bench-down.bin"));
t = performance.now();
await app.click(UPLOAD_BUTTON);
await waitFor("the upload", () => existsSync(join(share, "bench-down (1).bin")), 3_600_000);
const appUp = performance.now() - t;

const line = (what, appMs, curlMs) =>
  console.log(`${what} of ${size / MiB} MiB: program ${rate(size, appMs).toFixed(1)} MB/s (${(appMs / 1000).toFixed(1)} s, staging and verification included), curl ${rate(size, curlMs).toFixed(1)} MB/s, ratio ${(curlMs / appMs).toFixed(2)}x curl`);
console.log(`curl: one process per direction, ${ranges.length} requests each way on one kept connection`);
line("upload", appUp, curlUp);
line("download", appDown, curlDown);
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
}

// The parts, each alone, timed on the file just moved (in Downloads) and the daemon's file.
try {
  const timed = async (what, cmd, args) => {
    const t0 = performance.now();
    const r = await invoke(app, cmd, args);
    if (!r.ok) throw new Error(`${what}: ${r.error}`);
    return performance.now() - t0;
  };
  const stageId = "0123456789abcdef0123456789abcdef";
  const stageMs = await timed("staging", "transfer_stage", { id: stageId, source: partsOnly ? source : join(downloads, "bench-down.bin") });
  const digestMs = await timed("hashing", "transfer_digest", { id: stageId });
  const parts = await app.run(`async (id, url, uploads, token, size) => {
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const auth = { Authorization: "Bearer " + token };
    const chunk = 4 * 1024 * 1024;
    const rounds = 9;
    const t = { read: [], wrap: [], patchBlob: [], patchBuffer: [], append: [], get: [] };
    const time = async (list, work) => {
      const t0 = performance.now();
      const value = await work();
      list.push(performance.now() - t0);
      return value;
    };
    const created = await fetch(uploads, { method: "POST", headers: { ...auth, "Tus-Resumable": "1.0.0", "Upload-Length": String(size) } });
    const location = new URL(created.headers.get("Location"), uploads).href;
    const patch = async (at, body) => {
      const r = await fetch(location, { method: "PATCH", body, headers: { ...auth, "Tus-Resumable": "1.0.0", "Upload-Offset": String(at), "Content-Type": "application/offset+octet-stream" } });
      if (r.status !== 204) throw new Error("PATCH answered " + r.status);
    };
    let data;
    for (let i = 0; i < rounds * 2; i++) {
      data = await time(t.read, () => window.__QEL__.invoke("transfer_read", { id, offset: i * chunk, length: chunk }));
      const blob = await time(t.wrap, () => new Blob([data]));
      if (i % 2 === 0) await time(t.patchBlob, () => patch(i * chunk, blob));
      else await time(t.patchBuffer, () => patch(i * chunk, data));
    }
    await fetch(location, { method: "DELETE", headers: { ...auth, "Tus-Resumable": "1.0.0" } });
    const down = "fedcba9876543210fedcba9876543210";
    await window.__QEL__.invoke("transfer_discard", { id: down });
    for (let i = 0; i < rounds; i++) {
      const body = await time(t.get, async () => {
        const r = await fetch(url, { headers: { ...auth, Range: "bytes=" + i * chunk + "-" + ((i + 1) * chunk - 1) } });
        return r.arrayBuffer();
      });
      await time(t.append, () => window.__QEL__.invoke("transfer_append", { id: down, offset: i * chunk, data: new Uint8Array(body) }));
    }
    await window.__QEL__.invoke("transfer_discard", { id: down });
    // The same chunks as the queue moves them: two GETs on their way while the chunk before
    // them is written.
    const overlapStart = performance.now();
    let writing = Promise.resolve();
    const get = (i) => fetch(url, { headers: { ...auth, Range: "bytes=" + i * chunk + "-" + ((i + 1) * chunk - 1) } }).then((r) => r.arrayBuffer());
    const fetching = [get(0), get(1)];
    for (let i = 0; i < rounds; i++) {
      const body = await fetching.shift();
      if (i + 2 < rounds) fetching.push(get(i + 2));
      await writing;
      writing = window.__QEL__.invoke("transfer_append", { id: down, offset: i * chunk, data: new Uint8Array(body) });
    }
    await writing;
    t.overlapped = [(performance.now() - overlapStart) / rounds];
    await window.__QEL__.invoke("transfer_discard", { id: down });
    await window.__QEL__.invoke("transfer_discard", { id });
    return Object.fromEntries(Object.entries(t).map(([k, v]) => [k, median(v)]));
  }`, stageId, `${sim.url}/files/bench-down.bin`, `${sim.url}/file-uploads/`, token, size);
  if (!parts.ok) throw new Error(parts.error);
  const ms = (v) => `${v.toFixed(1)} ms`;
  const p = parts.value;
  console.log(`where the time goes: staging ${ms(stageMs)} (${rate(size, stageMs).toFixed(0)} MB/s, copy and SHA-256), hashing alone ${ms(digestMs)} (${rate(size, digestMs).toFixed(0)} MB/s)`);
  console.log(`  per 4 MiB chunk up, medians: bridge out (transfer_read) ${ms(p.read)}, wrapping in a Blob ${ms(p.wrap)}, tus PATCH of a Blob ${ms(p.patchBlob)}, of an ArrayBuffer ${ms(p.patchBuffer)}`);
  console.log(`  per 4 MiB chunk down, medians: ranged GET in the web view ${ms(p.get)}, bridge in (transfer_append, flushed to disk) ${ms(p.append)}; both overlapped as the queue runs them (two GETs on their way) ${ms(p.overlapped)}`);
  console.log(`  machine load while measured: ${execSync("uptime").toString().trim().replace(/^.*load/, "load")}`);
} finally {
  await app.close();
  home.remove();
  await sim.stop();
}
