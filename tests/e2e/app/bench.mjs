// Figures of the shell: start to the app root and memory beside a bare web view, and
// the round trips of 4 MiB of raw bytes each way.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import zlib, { brotliCompressSync } from "node:zlib";
import { startApp, pageReady, freshHome, shippedBinary, testBinary, buildDir, programIn } from "./lib/harness.mjs";

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(1)} ms`;

function rssKiB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) : 0;
}
function children(pid) {
  return readdirSync("/proc").filter((p) => /^\d+$/.test(p)).filter((p) => {
    try { return readFileSync(`/proc/${p}/stat`, "utf8").split(") ")[1].split(" ")[1] === String(pid); } catch { return false; }
  }).map(Number);
}
function programPid(binary) {
  for (const p of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try { if (readFileSync(`/proc/${p}/cmdline`, "latin1").split("\0")[0] === binary) return Number(p); } catch {}
  }
  return null;
}

// Start-up beside a bare web view: the same built page in the plainest WebKitGTK window of the
// same size (bench/bare_shell), both started by the driver, in interleaved rounds whose order
// alternates so that a busy moment of the machine falls on both alike. Two times run from asking
// the driver for the program: to the page's first contentful paint, which on the program's page is
// the app root (the page paints nothing before the root renders), and to the moment the display
// first shows the window's content (bench/screen_watch). They differ where the web view paints a
// frame that reaches the screen only later: a composited first frame takes about half a second
// more, so the paint entry flatters a page whose content is in that frame. Memory is taken once
// the window has settled: the resident and proportional set of the program and every process it
// started (the web views' helpers).
const pageDir = resolve(dirname(fileURLToPath(import.meta.url)), "../../../ui/dist");
const bareBinary = join(buildDir, "bench/bare_shell");
const rounds = Number(process.env.QEL_BENCH_ROUNDS ?? 9);

// The engine's own floor: the same bare window painting a page of one line of text, so that what
// the program's page adds (its script parsed and run before the root renders) shows as a ratio.
const oneLineDir = mkdtempSync(join(tmpdir(), "qel-bench-one-line-"));
process.on("exit", () => rmSync(oneLineDir, { recursive: true, force: true }));
writeFileSync(join(oneLineDir, "index.html"), "<!doctype html><meta charset=utf-8><title>Qel</title><p>Qel</p>\n");

// When each window's content first reached the display, as wall-clock times.
const shownAt = [];
const watcher = spawn(join(buildDir, "bench/screen_watch"), [], { stdio: ["ignore", "pipe", "inherit"] });
process.on("exit", () => watcher.kill());
await new Promise((ready, fail) => {
  let pending = "";
  watcher.on("error", fail);
  watcher.on("exit", (code) => fail(new Error(`screen_watch ended (${code})`)));
  watcher.stdout.on("data", (chunk) => {
    pending += chunk;
    for (let i; (i = pending.indexOf("\n")) >= 0; pending = pending.slice(i + 1)) {
      const line = pending.slice(0, i);
      if (line === "ready") ready();
      const m = line.match(/^content \d+ ([\d.]+)$/);
      if (m) shownAt.push(Number(m[1]));
    }
  });
});

function descendants(pid) {
  const out = [];
  for (const kid of children(pid)) out.push(kid, ...descendants(kid));
  return out;
}
function pssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

// One shader cache for every run, as a user's would be after the first start: compiling the
// renderer's shaders anew in each fresh home would swamp what is measured.
const shaderCache = mkdtempSync(join(tmpdir(), "qel-bench-shaders-"));
process.on("exit", () => rmSync(shaderCache, { recursive: true, force: true }));

async function startOnce(binary, args, env = {}) {
  const home = freshHome();
  const app = await startApp({ binary, args, env: { ...home.env, MESA_SHADER_CACHE_DIR: shaderCache, ...env } });
  const painted = await app.run(`async () => {
    const contentful = () => performance.getEntriesByName("first-contentful-paint")[0];
    for (let i = 0; i < 600 && !contentful(); i++) await new Promise((r) => setTimeout(r, 20));
    const p = contentful();
    const loaded = performance.getEntriesByType("navigation")[0]?.domContentLoadedEventEnd ?? 0;
    return p ? { at: performance.timeOrigin + p.startTime, afterLoad: p.startTime - loaded } : null;
  }`);
  if (!painted.ok || painted.value === null) throw new Error(`${binary}: no contentful paint`);
  await new Promise((ok) => setTimeout(ok, 3000));
  const shown = shownAt.find((t) => t >= app.sessionRequestedAt);
  if (shown === undefined) throw new Error(`${binary}: the display never showed its content`);
  const pid = programPid(binary);
  const all = pid ? [pid, ...descendants(pid)] : [];
  const memory = {
    rss: all.reduce((n, p) => n + rssKiB(p), 0),
    pss: all.reduce((n, p) => n + pssKiB(p), 0),
    program: pid ? rssKiB(pid) : 0,
    processes: all.length,
  };
  await app.close();
  home.remove();
  return { ms: painted.value.at - app.sessionRequestedAt, shown: shown - app.sessionRequestedAt, afterLoad: painted.value.afterLoad, memory };
}

// QEL_BENCH_BASELINE names another build of the program (an earlier commit's build/qel) that runs
// in the same interleaved rounds, so that a change is measured against it under the same load.
const baseline = process.env.QEL_BENCH_BASELINE;
// The program paints without compositing where the only renderer is the processor's, as here under
// Xvfb; "one line, flat" is the bare window on that same road, the floor of what the program's page
// adds, beside "one line" on the web view's own default road.
const runs = { qel: [], bare: [], oneLine: [], oneLineFlat: [], ...(baseline ? { baseline: [] } : {}) };
const start = {
  qel: () => startOnce(shippedBinary, ["--automation"]),
  bare: () => startOnce(bareBinary, ["--automation", pageDir]),
  oneLine: () => startOnce(bareBinary, ["--automation", oneLineDir]),
  oneLineFlat: () => startOnce(bareBinary, ["--automation", oneLineDir], { WEBKIT_DISABLE_COMPOSITING_MODE: "1" }),
  baseline: () => startOnce(baseline, ["--automation"]),
};
const who_all = Object.keys(runs);
// A first round of each, not counted, fills the shader and file caches.
for (const who of who_all) await start[who]();
for (let i = 0; i < rounds; i++) {
  const order = i % 2 ? [...who_all].reverse() : who_all;
  for (const who of order) runs[who].push(await start[who]());
}
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
const summary = {};
const names = { qel: "qel             ", bare: "bare shell      ", oneLine: "one line        ", oneLineFlat: "one line, flat  ", baseline: "baseline        " };
for (const who of who_all) {
  const r = runs[who];
  const ms = r.map((x) => x.ms);
  summary[who] = { ms: median(ms), shown: median(r.map((x) => x.shown)), rss: median(r.map((x) => x.memory.rss)), pss: median(r.map((x) => x.memory.pss)) };
  const name = names[who];
  console.log(`${name} start to app root (first contentful paint): median ${fmt(median(ms))} of ${ms.length} (min ${fmt(Math.min(...ms))}, max ${fmt(Math.max(...ms))}), ` +
    `${fmt(median(r.map((x) => x.afterLoad)))} of it after DOMContentLoaded; on the display at ${fmt(summary[who].shown)}; ` +
    `memory: ${mib(summary[who].rss)} resident, ${mib(summary[who].pss)} proportional, program itself ${mib(median(r.map((x) => x.memory.program)))}, ${r[0].memory.processes} processes`);
}
for (const who of who_all.filter((w) => w !== "bare" && w !== "oneLine" && w !== "oneLineFlat")) {
  console.log(`${who} / bare shell: start ${(summary[who].ms / summary.bare.ms).toFixed(2)}x, resident ${(summary[who].rss / summary.bare.rss).toFixed(2)}x, proportional ${(summary[who].pss / summary.bare.pss).toFixed(2)}x`);
  // Each round's own ratio, so that a slow moment of the machine divides out.
  const ratios = runs[who].map((r, i) => r.ms / runs.oneLine[i].ms);
  console.log(`${who} app root / bare shell's first paint of one line: median of per-round ratios ${median(ratios).toFixed(2)}x (${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)})`);
  for (const [floor, label] of [["oneLine", "one line"], ["oneLineFlat", "one line, flat"]]) {
    const onScreen = runs[who].map((r, i) => r.shown / runs[floor][i].shown);
    console.log(`${who} app root on the display / bare shell's ${label} on the display: median of per-round ratios ${median(onScreen).toFixed(2)}x (${Math.min(...onScreen).toFixed(2)}-${Math.max(...onScreen).toFixed(2)})`);
  }
}
const main = readdirSync(join(pageDir, "assets")).filter((f) => /^index-.*\.js$/.test(f));
for (const name of main) {
  const bytes = readFileSync(join(pageDir, "assets", name));
  console.log(`main script ${name}: ${bytes.length} bytes, ${brotliCompressSync(bytes, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length} with Brotli`);
}

// The round trips run on both of the bridge's roads for bytes: through the web process's module
// (the test program next to a link to the built module, as the shipped program finds it) and
// without it (the test program where it was built, with no module beside it).
const withModule = mkdtempSync(join(buildDir, ".bench-module-"));
process.on("exit", () => rmSync(withModule, { recursive: true, force: true }));
const besideModule = programIn(withModule, testBinary);
symlinkSync(join(buildDir, "web-extensions"), join(withModule, "web-extensions"));

async function roundTrips(binary) {
  const home = freshHome();
  const app = await startApp({ binary, env: home.env });
  await pageReady(app);
  const r = await app.run(`async () => {
    const runs = 15, size = 4 * 1024 * 1024;
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const small = [], bytesOut = [], bytesIn = [], bytesTyped = [];
    for (let i = 0; i < runs; i++) {
      let t = performance.now(); await window.__QEL__.invoke("updater_configured"); small.push(performance.now() - t);
      t = performance.now();
      const b = await window.__QEL__.invoke("test_bytes", { length: size });
      bytesOut.push(performance.now() - t);
      if (b.byteLength !== size) throw "short answer";
    }
    const data = Array.from({ length: size }, (_, i) => (i * 31) & 255);
    for (let i = 0; i < 7; i++) {
      const t = performance.now(); await window.__QEL__.invoke("test_bytes_sum", { data }); bytesIn.push(performance.now() - t);
    }
    const typed = Uint8Array.from(data);
    for (let i = 0; i < runs; i++) {
      const t = performance.now(); await window.__QEL__.invoke("test_bytes_sum", { data: typed }); bytesTyped.push(performance.now() - t);
    }
    return { small: median(small), bytesOut: median(bytesOut), bytesIn: median(bytesIn), bytesTyped: median(bytesTyped) };
  }`);
  await app.close();
  home.remove();
  if (!r.ok) throw new Error(r.error);
  return r.value;
}

for (const [road, binary] of [["through the web process's module", besideModule], ["without the module (Base64 answers, POST bodies)", testBinary]]) {
  const v = await roundTrips(binary);
  console.log(`${road}:`);
  console.log(`  round trip of a small JSON command: median ${fmt(v.small)}`);
  console.log(`  round trip of a command answering 4 MiB of raw bytes (ArrayBuffer in the page): median ${fmt(v.bytesOut)}`);
  console.log(`  round trip of a command taking a 4 MiB bytes argument (JSON array of numbers): median ${fmt(v.bytesIn)}`);
  console.log(`  round trip of a command taking a 4 MiB bytes argument (Uint8Array): median ${fmt(v.bytesTyped)}`);
}
