// Figures of the shell: start to first render, memory of the program and its web processes, and
// the round trips of 4 MiB of raw bytes each way.
import { readFileSync, readdirSync } from "node:fs";
import { startApp, pageReady, freshHome, shippedBinary, testBinary } from "./lib/harness.mjs";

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

// Start to first render: from asking the driver for the program to the page's first paint.
const starts = [];
let memory = null;
for (let i = 0; i < 7; i++) {
  const home = freshHome();
  const t0 = Date.now();
  const app = await startApp({ binary: shippedBinary, env: home.env });
  await pageReady(app);
  const painted = await app.script(`
    const paint = performance.getEntriesByType("paint")[0];
    return performance.timeOrigin + (paint ? paint.startTime : performance.timing.loadEventEnd - performance.timeOrigin);`);
  starts.push(painted - t0);
  if (i === 0) {
    await new Promise((ok) => setTimeout(ok, 3000));
    const pid = programPid(shippedBinary);
    const kids = pid ? children(pid) : [];
    memory = { program: rssKiB(pid), web: kids.reduce((n, k) => n + rssKiB(k), 0), processes: 1 + kids.length };
  }
  await app.close();
  home.remove();
}
console.log(`start to first render: median ${fmt(median(starts))} of ${starts.length} runs (min ${fmt(Math.min(...starts))}, max ${fmt(Math.max(...starts))})`);
console.log(`memory after start: ${((memory.program + memory.web) / 1024).toFixed(1)} MiB resident in ${memory.processes} processes (program ${(memory.program / 1024).toFixed(1)} MiB, web-view processes ${(memory.web / 1024).toFixed(1)} MiB)`);

const home = freshHome();
const app = await startApp({ binary: testBinary, env: home.env });
await pageReady(app);
const r = await app.run(`async () => {
  const runs = 15, size = 4 * 1024 * 1024;
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const small = [], bytesOut = [], bytesIn = [];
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
  return { small: median(small), bytesOut: median(bytesOut), bytesIn: median(bytesIn) };
}`);
await app.close();
home.remove();
if (!r.ok) throw new Error(r.error);
const v = r.value;
console.log(`round trip of a small JSON command: median ${fmt(v.small)}`);
console.log(`round trip of a command answering 4 MiB of raw bytes (ArrayBuffer in the page): median ${fmt(v.bytesOut)}`);
console.log(`round trip of a command taking a 4 MiB bytes argument (JSON array of numbers): median ${fmt(v.bytesIn)}`);
