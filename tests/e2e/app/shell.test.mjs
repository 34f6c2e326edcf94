// The shipped program under Xvfb: window, page, command channel, access list, start-up texts,
// restart, links to other origins.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  startApp, pageReady, invoke, freshHome, shippedBinary, processesMarked, waitFor, runDirect, sleep, withApp,
} from "./lib/harness.mjs";

let app, home;
before(async () => {
  home = freshHome();
  // A stand-in for the desktop's URL opener, so that opening a link is observable.
  const bin = join(home.root, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${join(home.root, "opened.txt")}"\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  app = await startApp({ env: { ...home.env, PATH: `${bin}:${process.env.PATH}` } });
  await pageReady(app);
});
after(async () => {
  await app?.close();
  home?.remove();
});

test("the window shows the embedded page in a secure context of the program's own origin", async () => {
  assert.equal(await app.url(), "qel://localhost/index.html");
  const page = await app.run(`async () => {
    const index = await fetch("/index.html");
    const missing = await fetch("/no/such/asset.js");
    return {
      origin: location.origin,
      secure: isSecureContext,
      uuid: crypto.randomUUID(),
      indexStatus: index.status,
      indexType: index.headers.get("content-type"),
      hasIndex: (await index.text()).length > 0,
      missingStatus: missing.status,
      marker: typeof window.__QEL__.invoke + typeof window.__QEL__.listen + typeof window.__QEL__.transformCallback,
    };
  }`);
  assert.equal(page.ok, true, page.error);
  const v = page.value;
  assert.equal(v.origin, "qel://localhost");
  assert.equal(v.secure, true);
  assert.match(v.uuid, /^[0-9a-f-]{36}$/);
  assert.equal(v.indexStatus, 200);
  assert.match(v.indexType, /^text\/html/);
  assert.equal(v.hasIndex, true);
  assert.equal(v.missingStatus, 404);
  assert.equal(v.marker, "functionfunctionfunction");
});

test("the window has the configured size", async () => {
  const rect = await app.windowRect();
  assert.equal(rect.width, 1360);
  assert.equal(rect.height, 860);
});

test("start-up creates neither the data folder nor the history database", () => {
  assert.equal(existsSync(join(home.env.XDG_DATA_HOME, "com.plomvark.qel")), false);
});

test("program commands, unknown names and plugin commands answer as the access list says", async () => {
  const cases = [
    ["updater_configured", {}, { ok: true, value: true }],
    ["plugin:app|version", {}, { ok: true, value: "0.8.2" }],
    ["no_such_command", {}, { ok: false, error: "Command no_such_command not found" }],
    ["Updater_configured", {}, { ok: false, error: "Command Updater_configured not found" }],
    ["updater_configured ", {}, { ok: false, error: "Command updater_configured  not found" }],
    // Zero characters are part of the name, a last one included.
    ["updater_configured\u0000", {}, { ok: false, error: "Command updater_configured\u0000 not found" }],
    ["updater_configured\u0000\u0000", {}, { ok: false, error: "Command updater_configured\u0000\u0000 not found" }],
    ["\u0000updater_configured", {}, { ok: false, error: "Command \u0000updater_configured not found" }],
    ["plugin:process|exit", {}, { ok: false, error: "Command plugin:process|exit not allowed by ACL" }],
    ["plugin:fs|read_file", { path: "/etc/passwd" }, { ok: false, error: "Command plugin:fs|read_file not allowed by ACL" }],
    ["plugin:event", {}, { ok: false, error: "Command plugin:event not allowed by ACL" }],
    ["plugin:resources|close", { rid: 4242 }, { ok: false, error: "resource id 4242 is invalid" }],
    ["plugin:event|listen", { target: { kind: "Any" }, handler: 1 },
      { ok: false, error: "invalid args `event` for command `listen`: command listen missing required key event" }],
  ];
  for (const [cmd, args, expected] of cases) {
    assert.deepEqual(await invoke(app, cmd, args), expected, cmd);
  }
});

test("bytes travel both ways exactly", async () => {
  // Every byte value, at both ends of a chunk and across its middle, so that a lost, added or
  // re-encoded byte shows.
  const id = "0123456789abcdef0123456789abcdef";
  const r = await app.run(`async (id) => {
    const bridge = window.__QEL__;
    const data = new Uint8Array(4 * 1024 * 1024);
    for (let i = 0; i < data.length; i++) data[i] = (i * 7 + (i >> 12)) & 255;
    await bridge.invoke("transfer_discard", { id });
    await bridge.invoke("transfer_append", { id, offset: 0, data });
    const back = new Uint8Array(await bridge.invoke("transfer_read", { id, offset: 0, length: data.length }));
    const middle = new Uint8Array(await bridge.invoke("transfer_read", { id, offset: 4095, length: 3 }));
    const failed = await bridge.invoke("transfer_read", { id, offset: data.length, length: 1 }).then(() => "answered", (e) => e);
    await bridge.invoke("transfer_discard", { id });
    return {
      same: back.length === data.length && back.every((b, i) => b === data[i]),
      middle: Array.from(middle), expected: Array.from(data.subarray(4095, 4098)),
      failed,
    };
  }`, id);
  assert.equal(r.ok, true, r.error);
  const v = r.value;
  assert.equal(v.same, true, "4 MiB read back as written");
  assert.deepEqual(v.middle, v.expected);
  assert.equal(v.failed, "failed to fill whole buffer");
});

test("the message handler is out of reach of the page's scripts and of every frame", async () => {
  // Only the bridge's own script world holds the handler, so neither the page's scripts nor a
  // sandboxed frame (origin "null") can post to it, with or without the key.
  const r = await app.run(`async () => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const page = typeof (handlers && handlers.qel);
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.srcdoc = "<script>" +
      "const h = window.webkit && window.webkit.messageHandlers;" +
      "let reached = 'no';" +
      "try { parent.document.dispatchEvent(new CustomEvent('qel-bridge-call', { detail: '[1,\\"updater_configured\\",\\"{}\\"]' })); reached = 'yes'; } catch (e) {}" +
      "parent.postMessage({ origin: location.origin, bridge: typeof window.__QEL__, handler: typeof (h && h.qel), reached }, '*');" +
      "<\\/script>";
    const seen = new Promise((ok) => window.addEventListener("message", (e) => ok(e.data), { once: true }));
    document.body.appendChild(frame);
    const inner = await seen;
    frame.remove();
    const stillWorks = await window.__QEL__.invoke("updater_configured");
    return { page, inner, stillWorks };
  }`);
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(r.value, {
    page: "undefined",
    inner: { origin: "null", bridge: "undefined", handler: "undefined", reached: "no" },
    stillWorks: true,
  });
});

test("only links the user clicks open in the system browser; scripts never leave the page nor start it", async () => {
  const opened = join(home.root, "opened.txt");
  const lines = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);
  // Navigations a script starts on its own: none may leave the page, load another origin in a
  // frame, or reach the user's browser.
  const r = await app.run(`async () => {
    const settle = () => new Promise((ok) => setTimeout(ok, 500));
    const seen = {};
    location.href = "about:blank";
    await settle();
    seen.afterBlank = location.href;
    location.href = "http://example.net/elsewhere";
    await settle();
    seen.afterHttp = location.href;
    const frame = document.createElement("iframe");
    frame.src = "https://example.com/framed";
    document.body.appendChild(frame);
    await settle();
    seen.frame = frame.contentDocument ? frame.contentDocument.URL : "loaded another origin";
    frame.remove();
    seen.popup = window.open("https://example.com/popup") === null ? "no window" : "a window";
    await settle();
    seen.bridge = await window.__QEL__.invoke("updater_configured");
    return seen;
  }`);
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(r.value, {
    afterBlank: "qel://localhost/index.html",
    afterHttp: "qel://localhost/index.html",
    frame: "about:blank",
    popup: "no window",
    bridge: true,
  });
  await sleep(1000);
  assert.deepEqual(lines(), [], "a script started the browser");

  // A click on a link (target _blank, as the page's links are) is the user's own doing.
  await app.script(`const a = document.createElement("a");
    a.id = "external-link";
    a.href = "https://example.org/transcript?x=1";
    a.target = "_blank";
    a.textContent = "open";
    a.style = "position:fixed;left:10px;top:10px;font-size:40px;z-index:99";
    document.body.appendChild(a);`);
  await app.click("#external-link");
  await waitFor("xdg-open", () => lines().length >= 1);
  await app.script(`document.getElementById("external-link").remove();`);
  await sleep(500);
  assert.deepEqual(lines(), ["https://example.org/transcript?x=1"]);
  assert.equal(await app.url(), "qel://localhost/index.html");
});

test("drag regions ask the shell to move the window", async () => {
  // Without a pointer press the shell has nothing to drag from; the call still reaches it and
  // the access list lets it through.
  const r = await app.run(`async () => {
    const max = await window.__QEL__.invoke("plugin:window|internal_toggle_maximize");
    const again = await window.__QEL__.invoke("plugin:window|internal_toggle_maximize");
    return [max, again];
  }`);
  assert.deepEqual(r, { ok: true, value: [null, null] });
});

test("a start without a data folder ends with the setup failure text", async () => {
  const env = { ...process.env };
  delete env.HOME;
  delete env.XDG_DATA_HOME;
  const r = await runDirect(shippedBinary, env);
  assert.notEqual(r.code, 0);
  assert.match(r.stderr, /^Failed to setup app: error encountered during setup hook: unknown path$/m);
});

test("a start without a display says so and fails", async () => {
  const env = { ...process.env, ...home.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = await runDirect(shippedBinary, env);
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^error while running qel: /m);
});

test("restart starts the program again and ends this process", async () => {
  const mark = randomUUID();
  const h = freshHome();
  const a = await startApp({ env: { ...h.env, QEL_E2E_MARK: mark } });
  try {
    await pageReady(a);
    const [first] = await waitFor("the program", () => processesMarked(mark, shippedBinary).length === 1 && processesMarked(mark, shippedBinary));
    const args = readFileSync(`/proc/${first}/cmdline`, "latin1");
    // The process goes away while the driver waits for the script's answer.
    await a.script("window.__QEL__.invoke('plugin:process|restart'); return null;").catch(() => {});
    const [second] = await waitFor("the restarted program", () => {
      const now = processesMarked(mark, shippedBinary);
      return now.length === 1 && now[0] !== first && now;
    });
    assert.equal(readFileSync(`/proc/${second}/cmdline`, "latin1"), args);
    // The new process stays up: it opened its window and runs its loop.
    await sleep(1500);
    assert.deepEqual(processesMarked(mark, shippedBinary), [second]);
    process.kill(second, "SIGTERM");
  } finally {
    await a.close();
    for (const pid of processesMarked(mark)) try { process.kill(pid, "SIGKILL"); } catch {}
    h.remove();
  }
});

test("each load of the page starts knowing where credentials are kept at that moment", async () => {
  await withApp({}, async (started, { home: own }) => {
    const facts = () => started.script("return window.__QEL__.startup.secret_storage_info;");
    assert.deepEqual(await facts(), { backend: "keyring", path: null });
    assert.deepEqual(await invoke(started, "secret_storage_info", {}), { ok: true, value: await facts() });
    // No Secret Service answers on this bus: the token goes to the file, and a reloaded page knows.
    assert.deepEqual(await invoke(started, "secret_set", { account: "facts.token", value: "t" }), { ok: true, value: "file" });
    await started.script("location.reload();");
    await waitFor("the reloaded page to know", async () => (await facts())?.backend === "file");
    assert.deepEqual(await facts(), { backend: "file", path: join(own.env.XDG_CONFIG_HOME, "qel", "credentials") });
  });
});
