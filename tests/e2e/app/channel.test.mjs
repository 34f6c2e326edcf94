// The command and event channel with the test variant of the program: events emitted natively
// from a worker thread, raw-byte answers and large bytes arguments.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startApp, pageReady, invoke, freshHome, testBinary } from "./lib/harness.mjs";

let app, home;
before(async () => {
  home = freshHome();
  app = await startApp({ binary: testBinary, env: home.env });
  await pageReady(app);
});
after(async () => {
  await app?.close();
  home?.remove();
});

test("an event emitted natively reaches its listeners until they unlisten", async () => {
  const r = await app.run(`async () => {
    const got = [];
    const other = [];
    const stop = await window.__QEL__.listen("usb-share", (e) => got.push(e));
    const stopOther = await window.__QEL__.listen("local-install", (e) => other.push(e));
    const payload = { sessionId: "s1", state: "connected", reason: null, localBusId: null };
    await window.__QEL__.invoke("test_emit", { event: "usb-share", payload });
    await window.__QEL__.invoke("test_emit", { event: "usb-share", payload: { n: 2, text: "\\u2028 \\" </script>" } });
    const waitFor = async (n) => { for (let i = 0; i < 200 && got.length < n; i++) await new Promise((ok) => setTimeout(ok, 25)); };
    await waitFor(2);
    const before = got.slice();
    await stop();
    await window.__QEL__.invoke("test_emit", { event: "usb-share", payload: { n: 3 } });
    await new Promise((ok) => setTimeout(ok, 500));
    await stopOther();
    return { before, after: got.length, other: other.length };
  }`);
  assert.equal(r.ok, true, r.error);
  const { before: events, after: count, other } = r.value;
  assert.equal(events.length, 2);
  assert.equal(events[0].event, "usb-share");
  assert.equal(typeof events[0].id, "number");
  assert.deepEqual(events[0].payload, { sessionId: "s1", state: "connected", reason: null, localBusId: null });
  assert.deepEqual(events[1].payload, { n: 2, text: "\u2028 \" </script>" });
  assert.equal(count, 2, "no event after unlisten");
  assert.equal(other, 0, "listeners of another event get nothing");
});

test("raw-byte answers arrive as ArrayBuffers with every byte", async () => {
  for (const length of [0, 1, 1000, 4 * 1024 * 1024]) {
    const r = await app.run(`async (length) => {
      const v = await window.__QEL__.invoke("test_bytes", { length });
      if (!(v instanceof ArrayBuffer)) return "not an ArrayBuffer: " + typeof v;
      const a = new Uint8Array(v);
      for (let i = 0; i < a.length; i++) if (a[i] !== ((i * 7 + 3) & 255)) return "wrong byte at " + i;
      return a.length;
    }`, length);
    assert.deepEqual(r, { ok: true, value: length });
  }
});

test("a 4 MiB bytes argument arrives whole", async () => {
  const r = await app.run(`async () => {
    const data = new Array(4 * 1024 * 1024);
    let sum = 0;
    for (let i = 0; i < data.length; i++) { data[i] = (i * 13) & 255; sum += data[i]; }
    const answer = await window.__QEL__.invoke("test_bytes_sum", { data });
    return { answer, sum };
  }`);
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(r.value.answer, { length: 4 * 1024 * 1024, sum: r.value.sum });
});

test("bytes given as a typed array arrive whole, and the command's answer or error comes back", async () => {
  const r = await app.run(`async () => {
    const out = [];
    for (const length of [0, 1, 65536, 4 * 1024 * 1024]) {
      // A view into the middle of a larger buffer: only its own bytes count.
      const buffer = new ArrayBuffer(length + 10);
      const data = new Uint8Array(buffer, 7, length);
      let sum = 0;
      for (let i = 0; i < length; i++) { data[i] = (i * 13 + 1) & 255; sum += data[i]; }
      new Uint8Array(buffer)[3] = 99;
      out.push({ answer: await window.__QEL__.invoke("test_bytes_sum", { data }), sum });
    }
    const whole = new Uint8Array([1, 2, 250]).buffer;
    out.push({ answer: await window.__QEL__.invoke("test_bytes_sum", { data: whole }), sum: 253 });
    const error = await window.__QEL__.invoke("test_bytes", { length: -1, data: new Uint8Array(3) }).then(() => null, (e) => e);
    return { out, error };
  }`);
  assert.equal(r.ok, true, r.error);
  for (const [i, length] of [0, 1, 65536, 4 * 1024 * 1024, 3].entries()) {
    assert.deepEqual(r.value.out[i].answer, { length, sum: r.value.out[i].sum });
  }
  assert.equal(r.value.error, "invalid args `length` for command `test_bytes`: invalid value: integer `-1`, expected u64");
});

test("argument errors of task commands come back as the error text", async () => {
  assert.deepEqual(await invoke(app, "test_bytes", { length: -1 }), {
    ok: false,
    error: "invalid args `length` for command `test_bytes`: invalid value: integer `-1`, expected u64",
  });
});

test("concurrent calls each get their own answer", async () => {
  const r = await app.run(`async () => {
    const calls = [];
    for (let i = 1; i <= 50; i++) calls.push(window.__QEL__.invoke("test_bytes", { length: i }).then((b) => b.byteLength));
    return Promise.all(calls);
  }`);
  assert.deepEqual(r, { ok: true, value: Array.from({ length: 50 }, (_, i) => i + 1) });
});

test("a reload drops the old page's listeners", async () => {
  await app.run(`async () => { await window.__QEL__.listen("usb-share", () => {}); }`);
  await app.script("location.reload(); return null;");
  await new Promise((ok) => setTimeout(ok, 300));
  await pageReady(app);
  const r = await app.run(`async () => {
    const got = [];
    await window.__QEL__.listen("usb-share", (e) => got.push(e.id));
    await window.__QEL__.invoke("test_emit", { event: "usb-share", payload: 1 });
    for (let i = 0; i < 200 && got.length < 1; i++) await new Promise((ok) => setTimeout(ok, 25));
    await new Promise((ok) => setTimeout(ok, 200));
    return got.length;
  }`);
  assert.deepEqual(r, { ok: true, value: 1 });
});
