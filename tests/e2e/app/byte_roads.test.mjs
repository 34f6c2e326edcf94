// The bridge's two roads for bytes in the shipped program: shared memory through the web
// process's module beside the program, and, where that module is missing, the byte road (a POST
// of the program's scheme) and Base64 answers. Both carry every byte exactly, at the edges of
// what a command takes, and the page's own scripts never reach the module.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { startApp, pageReady, freshHome, buildDir, shippedBinary, processesMarked, programIn } from "./lib/harness.mjs";

const MiB = 1024 * 1024;
let home, apart, roads;
const marks = { "shared memory": randomUUID(), "the byte road": randomUUID() };

before(async () => {
  home = freshHome();
  // The same program alone in a folder: no module beside it.
  apart = mkdtempSync(join(buildDir, ".without-module-"));
  const alone = programIn(apart, shippedBinary);
  roads = {
    "shared memory": await startApp({ env: { ...home.env, QEL_E2E_MARK: marks["shared memory"] } }),
    "the byte road": await startApp({ binary: alone, env: { ...home.env, QEL_E2E_MARK: marks["the byte road"] } }),
  };
  await Promise.all(Object.values(roads).map(pageReady));
});
after(async () => {
  for (const app of Object.values(roads ?? {})) await app.close().catch(() => {});
  if (apart) rmSync(apart, { recursive: true, force: true });
  home?.remove();
});

// Appends `size` patterned bytes to a fresh staged file and reads them back whole, plus three
// bytes at an offset; reports what differs and the errors of one byte more than a chunk each way.
async function roundTrips(app, id, sizes) {
  const r = await app.run(`async (id, sizes, chunk) => {
    const bridge = window.__QEL__;
    const pattern = (n, seed) => {
      const data = new Uint8Array(n);
      for (let i = 0; i < n; i++) data[i] = (i * 7 + (i >> 12) + seed) & 255;
      return data;
    };
    const results = [];
    for (const size of sizes) {
      const data = pattern(size, size);
      await bridge.invoke("transfer_discard", { id });
      // Bytes handed over as a view into a larger buffer: only the view's bytes count.
      const host = new Uint8Array(size + 16);
      host.set(data, 8);
      await bridge.invoke("transfer_append", { id, offset: 0, data: host.subarray(8, 8 + size) });
      const back = await bridge.invoke("transfer_read", { id, offset: 0, length: size });
      const middle = size >= 3 ? new Uint8Array(await bridge.invoke("transfer_read", { id, offset: size - 3, length: 3 })) : null;
      const got = new Uint8Array(back);
      let firstDifference = got.length === size ? -1 : Math.min(got.length, size);
      for (let i = 0; i < Math.min(got.length, size) && firstDifference < 0; i++) if (got[i] !== data[i]) firstDifference = i;
      results.push({
        size, kind: Object.prototype.toString.call(back), length: got.length, firstDifference,
        tail: middle && Array.from(middle).join() === Array.from(data.subarray(size - 3)).join(),
      });
    }
    const refused = (p) => p.then(() => "answered", (e) => e);
    const tooLarge = {
      append: await refused(bridge.invoke("transfer_append", { id, offset: 0, data: new Uint8Array(chunk + 1) })),
      read: await refused(bridge.invoke("transfer_read", { id, offset: 0, length: chunk + 1 })),
      pastEnd: await refused(bridge.invoke("transfer_read", { id, offset: 1 << 30, length: 1 })),
    };
    await bridge.invoke("transfer_discard", { id });
    return { results, tooLarge };
  }`, id, sizes, 4 * MiB);
  assert.equal(r.ok, true, r.error);
  return r.value;
}

test("bytes cross both ways exactly on either road, at 0, 1 and 4 MiB, and one byte more is refused", async () => {
  const sizes = [0, 1, 4 * MiB];
  const cases = [
    ["shared memory", "0123456789abcdef0123456789abcd01", false],
    ["the byte road", "0123456789abcdef0123456789abcd02", true],
  ];
  for (const [road, id, fallback] of cases) {
    const v = await roundTrips(roads[road], id, sizes);
    assert.deepEqual(
      v.results,
      sizes.map((size) => ({ size, kind: "[object ArrayBuffer]", length: size, firstDifference: -1, tail: size >= 3 ? true : null })),
      road,
    );
    assert.deepEqual(v.tooLarge, { append: "Chunk too large", read: "Chunk too large", pastEnd: "failed to fill whole buffer" }, road);
    // Which road it was: the module is loaded into the program's web process, or nowhere.
    const loaded = processesMarked(marks[road]).some((pid) => {
      try {
        return readFileSync(`/proc/${pid}/maps`, "latin1").includes("libqel_page_bytes.so");
      } catch {
        return false;
      }
    });
    assert.equal(loaded, !fallback, `${road}: the module ${fallback ? "is not" : "is"} loaded`);
  }
});

test("the module's function is out of reach of the page's scripts and of its frames", async () => {
  const r = await roads["shared memory"].run(`async () => {
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.srcdoc = "<script>parent.postMessage({ road: typeof window.__qelPageBytes, ipc: typeof window.__QEL_IPC__ }, '*');<\\/script>";
    const seen = new Promise((ok) => window.addEventListener("message", (e) => ok(e.data), { once: true }));
    document.body.appendChild(frame);
    const inner = await seen;
    frame.remove();
    return { page: typeof window.__qelPageBytes, inner };
  }`);
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(r.value, { page: "undefined", inner: { road: "undefined", ipc: "undefined" } });
});
