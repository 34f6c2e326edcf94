// The bridge's two roads for bytes in the shipped program: shared memory through the web
// process's module beside the program, and, where that module is missing, the byte road (a POST
// of the program's scheme) and Base64 answers. Both carry every byte exactly, at the edges of
// what a command takes, and the page's own scripts never reach the module.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { execFile } from "node:child_process";
import { constants, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { open } from "node:fs/promises";
import { cpus } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { startApp, pageReady, freshHome, buildDir, shippedBinary, processesMarked, programIn, waitFor } from "./lib/harness.mjs";

const exec = promisify(execFile);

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
      // The command's own order of checks: the id before the chunk's size.
      appendBadId: await refused(bridge.invoke("transfer_append", { id: "not-an-id", offset: 0, data: new Uint8Array(chunk + 1) })),
      sizeAfter: await bridge.invoke("transfer_size", { id }),
      read: await refused(bridge.invoke("transfer_read", { id, offset: 0, length: chunk + 1 })),
      pastEnd: await refused(bridge.invoke("transfer_read", { id, offset: 1 << 30, length: 1 })),
    };
    await bridge.invoke("transfer_discard", { id });
    return { results, tooLarge };
  }`, id, sizes, 4 * MiB);
  assert.equal(r.ok, true, r.error);
  return r.value;
}

test("bytes cross both ways exactly on either road, at 0, 1 and 4 MiB, and one byte more is refused in the command's own order", async () => {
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
    assert.deepEqual(
      v.tooLarge,
      { append: "Chunk too large", appendBadId: "Invalid transfer ID", sizeAfter: sizes.at(-1), read: "Chunk too large", pastEnd: "failed to fill whole buffer" },
      road,
    );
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

test("a command name holding half of a surrogate pair is an unknown name on either road, with or without bytes", async () => {
  // The names are made in the page: a string there may hold a half that no UTF-8 text can, and
  // the bridge carries it as the page wrote it. Each half is read as U+FFFD.
  const cases = [
    ["updater_configured\\uD800", { ok: false, error: "Command updater_configured\uFFFD not found" }],
    ["\\uDC00updater_configured", { ok: false, error: "Command \uFFFDupdater_configured not found" }],
    ["updater_\\uD800configured", { ok: false, error: "Command updater_\uFFFDconfigured not found" }],
    ["updater_\\uDE00\\uD83Dconfigured", { ok: false, error: "Command updater_\uFFFD\uFFFDconfigured not found" }],
    ["plugin:app|version\\uDFFF", { ok: false, error: "Command plugin:app|version\uFFFD not allowed by ACL" }],
    ["updater_configured", { ok: true, value: true }],
    ["no_such_command", { ok: false, error: "Command no_such_command not found" }],
  ];
  const expected = cases.flatMap(([, answer]) => [answer, answer]);
  for (const road of Object.keys(roads)) {
    const r = await roads[road].run(`async () => {
      const names = [${cases.map(([name]) => `"${name}"`).join(", ")}];
      const answers = [];
      for (const name of names) {
        for (const args of [{}, { data: new Uint8Array([1, 2, 3]) }]) {
          answers.push(await window.__QEL__.invoke(name, args).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })));
        }
      }
      return answers;
    }`);
    assert.equal(r.ok, true, r.error);
    assert.deepEqual(r.value, expected, road);
  }
});

test("a call without the key is refused before its bytes are read, however many it claims to bring", async () => {
  // The program beside the bridge's module and one that forges calls as a subverted web process could.
  const dir = mkdtempSync(join(buildDir, ".forged-call-"));
  const modules = join(dir, "web-extensions");
  mkdirSync(modules);
  copyFileSync(join(buildDir, "web-extensions/libqel_page_bytes.so"), join(modules, "libqel_page_bytes.so"));
  copyFileSync(join(buildDir, "tests/forged-call/libqel_forged_call.so"), join(modules, "libqel_forged_call.so"));
  const app = await startApp({ binary: programIn(dir, shippedBinary), env: { ...home.env, QEL_E2E_MARK: randomUUID() } });
  try {
    await pageReady(app);
    // A terabyte: read, it would take more memory than the machine has.
    await app.script("window.__qelForgeCall('0'.repeat(64));");
    const answer = await waitFor("the forged call's answer", () => app.script("return window.__qelForged ?? null;"));
    assert.equal(answer, "ecall refused: it does not come from the program's own page");
    // A name holding half of a surrogate pair (escaped, as the bridge's JSON writes it) changes
    // nothing: without the key the call is refused, whatever its name.
    for (const name of ['"transfer_append\\ud800"', '"\\udc00transfer_append"']) {
      await app.script("window.__qelForged = null; window.__qelForgeCall('0'.repeat(64), arguments[0]);", name);
      const refused = await waitFor(`the forged call's answer for ${name}`, () => app.script("return window.__qelForged ?? null;"));
      assert.equal(refused, "ecall refused: it does not come from the program's own page", name);
    }
    const after = await app.run(`async () => typeof (await window.__QEL__.invoke("plugin:app|version"))`);
    assert.deepEqual(after, { ok: true, value: "string" }, "the program goes on");
  } finally {
    await app.close().catch(() => {});
    rmSync(dir, { recursive: true, force: true });
  }
});

test("calls reach the program in the order the page made them, a call with bytes included", async () => {
  // Rounds of a call with bytes and text calls after it, all in flight at once: a call with bytes
  // that let the calls after it overtake it would show in some round.
  const r = await roads["shared memory"].run(`async (size) => {
    const bridge = window.__QEL__;
    const order = [];
    const calls = [];
    for (let round = 0; round < 10; round++) {
      calls.push(bridge.invoke("plugin:app|version", { data: new Uint8Array(size) }).then(() => order.push("bytes")));
      for (let i = 0; i < 10; i++) calls.push(bridge.invoke("plugin:app|version").then(() => order.push(i)));
    }
    await Promise.all(calls);
    return order;
  }`, 4 * MiB);
  assert.equal(r.ok, true, r.error);
  const round = ["bytes", ...Array.from({ length: 10 }, (_, i) => i)];
  assert.deepEqual(r.value, Array.from({ length: 10 }, () => round).flat());
});

// Page-side source: the number each call of the page gets, as the bridge hands it on.
const WATCH_CALLS = `window.__calls = [];
  document.addEventListener("qel-bridge-call", (e) => window.__calls.push(JSON.parse(e.detail)[0]));`;

test("an answer in bytes for the page before a reload never resolves the reloaded page's call of the same number", async () => {
  const app = roads["shared memory"];
  const staged = join(home.env.XDG_DATA_HOME, "com.plomvark.qel", "transfers");
  const oldId = "0123456789abcdef0123456789abc0d1";
  const newId = "0123456789abcdef0123456789abc0d2";
  // Every worker of the program's run time waits in the opening of a pipe of its own, so that the
  // read of the old page stays queued across the reload; then one worker at a time goes on.
  const workers = Math.max(2, cpus().length);
  const gates = Array.from({ length: workers }, (_, i) => `0123456789abcdef0123456789ab${String(1000 + i)}`);
  let opened = 0;
  const openGate = async () => (await open(join(staged, gates[opened++]), "w")).close();
  try {
    const setup = await app.run(`async (ids) => {
      for (const id of ids) await window.__QEL__.invoke("transfer_discard", { id });
      await window.__QEL__.invoke("transfer_append", { id: ids[0], offset: 0, data: new TextEncoder().encode("OLD!") });
      await window.__QEL__.invoke("transfer_append", { id: ids[1], offset: 0, data: new TextEncoder().encode("NEW!") });
    }`, [oldId, newId]);
    assert.equal(setup.ok, true, setup.error);
    for (const gate of gates) await exec("mkfifo", [join(staged, gate)]);
    // The old page's call numbers run well ahead of what the new page reaches by itself.
    const old = await app.run(`async (gates, oldId) => {
      ${WATCH_CALLS}
      const bridge = window.__QEL__;
      for (let i = 0; i < 300; i++) await bridge.invoke("plugin:app|version");
      for (const id of gates) bridge.invoke("transfer_read", { id, offset: 0, length: 4 }).catch(() => {});
      bridge.invoke("transfer_read", { id: oldId, offset: 0, length: 4 });
      return window.__calls[window.__calls.length - 1];
    }`, gates, oldId);
    assert.equal(old.ok, true, old.error);
    const number = old.value;

    await app.script("location.reload();");
    // While the page is replaced, the driver may refuse the question.
    await waitFor("the reloaded page's bridge", () => app.script("return !!window.__QEL__ && !window.__calls;").catch(() => false));
    const call = await app.run(`async (number, newId) => {
      ${WATCH_CALLS}
      const bridge = window.__QEL__;
      while ((window.__calls.at(-1) ?? 0) < number - 1) await bridge.invoke("plugin:app|version");
      window.__answer = bridge.invoke("transfer_read", { id: newId, offset: 0, length: 4 })
        .then((b) => new TextDecoder().decode(b), (e) => "error: " + e);
      return window.__calls.at(-1);
    }`, number, newId);
    assert.equal(call.ok, true, call.error);
    assert.equal(call.value, number, "the new page's call has the old call's number");

    // One worker: the old page's read, then the new one's.
    await openGate();
    const answer = await app.run(`async () => window.__answer`);
    assert.deepEqual(answer, { ok: true, value: "NEW!" });
  } finally {
    while (opened < gates.length) await openGate().catch(() => {});
    await pageReady(app);
  }
});

test("a call's bytes are let go as soon as they are read, while its command still runs", async () => {
  const app = roads["shared memory"];
  const staged = join(home.env.XDG_DATA_HOME, "com.plomvark.qel", "transfers");
  const gate = "0123456789abcdef0123456789ab0fd1";
  const [pid] = processesMarked(marks["shared memory"], shippedBinary);
  // The program's descriptors of the memory files that carry bytes between it and its page.
  const memoryFiles = () =>
    readdirSync(`/proc/${pid}/fd`).filter((fd) => {
      try {
        return readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith("/memfd:qel-bytes");
      } catch {
        return false;
      }
    }).length;
  const setup = await app.run(`async (id) => { await window.__QEL__.invoke("transfer_discard", { id }); }`, gate);
  assert.equal(setup.ok, true, setup.error);
  await exec("mkfifo", [join(staged, gate)]);
  let reader;
  try {
    const before = memoryFiles();
    // The append waits in the opening of the pipe until the test reads from it; the call after it
    // is answered once the append has gone on to its command, since calls go on in their order.
    const r = await app.run(`async (id) => {
      window.__append = window.__QEL__.invoke("transfer_append", { id, offset: 0, data: new Uint8Array(1024) })
        .then(() => "answered", (e) => "answered: " + e);
      await window.__QEL__.invoke("plugin:app|version");
      return null;
    }`, gate);
    assert.equal(r.ok, true, r.error);
    assert.equal(memoryFiles(), before, "the append's memory file is closed while the append still runs");
  } finally {
    // Opened without waiting: a reader lets the append's opening go on, whether it waits yet or not.
    reader = await open(join(staged, gate), constants.O_RDONLY | constants.O_NONBLOCK);
    const answered = await app.run(`async () => window.__append`);
    await reader.close();
    assert.match(String(answered.value), /^answered/);
    await app.run(`async (id) => { await window.__QEL__.invoke("transfer_discard", { id }); }`, gate);
  }
});
