// The updater against a local HTTPS update server, with a test key pair made by minisign and a
// certificate made by openssl for this run. The program under test is a copy of the test variant
// in a temporary folder, so that installing replaces the copy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, pageReady, invoke, freshHome, testBinary, waitFor } from "./lib/harness.mjs";
import { startUpdateServer } from "./lib/update_server.mjs";

let home, updates, app, installed, serve, port, pubkey, sign, offer;
const sha = (b) => createHash("sha256").update(b).digest("hex");

before(async () => {
  home = freshHome();
  updates = await startUpdateServer(home);
  ({ serve, port, pubkey, sign, offer } = updates);
  installed = updates.installable(join(home.root, "qel"));
  app = await startApp({ binary: installed, env: { ...home.env, ...updates.env } });
  await pageReady(app);
});

after(async () => {
  await app?.close();
  updates?.close();
  home?.remove();
});

async function downloadAndInstall(rid) {
  const r = await app.run(`async (rid) => {
    const events = [];
    const channel = window.__QEL__.transformCallback((m) => events.push(m));
    try {
      const answer = await window.__QEL__.invoke("plugin:updater|download_and_install", { onEvent: channel, rid, timeout: 120000 });
      return { answer, events };
    } catch (error) {
      return { error, events };
    }
  }`, rid);
  assert.equal(r.ok, true, r.error);
  return r.value;
}

test("check answers null without a newer release and the update record with one", async () => {
  serve.manifest = null;
  assert.deepEqual(await invoke(app, "plugin:updater|check", { timeout: 15000 }), { ok: true, value: null });
  offer("0.8.2", Buffer.from("same"), sign(Buffer.from("same")));
  assert.deepEqual(await invoke(app, "plugin:updater|check", { timeout: 15000 }), { ok: true, value: null });
  offer("0.9.0", Buffer.from("new"), sign(Buffer.from("new")));
  const r = await invoke(app, "plugin:updater|check", { timeout: 15000 });
  assert.equal(r.ok, true, r.error);
  assert.equal(typeof r.value.rid, "number");
  assert.deepEqual({ ...r.value, rid: 0 }, { rid: 0, currentVersion: "0.8.2", version: "0.9.0", date: "2025-02-01T12:00:00Z", body: "Test release" });
  assert.deepEqual(await invoke(app, "plugin:resources|close", { rid: r.value.rid }), { ok: true, value: null });
  assert.deepEqual(await invoke(app, "plugin:updater|download_and_install", { rid: r.value.rid }),
    { ok: false, error: `resource id ${r.value.rid} is invalid` });
});

test("check offers neither a pre-release nor a release without a package for this platform, and is not an error for either", async () => {
  const elsewhere = (version) => ({ version, platforms: { "windows-x86_64": { url: `https://127.0.0.1:${port}/download/qel.exe`, signature: sign(Buffer.from("w")) } } });
  for (const manifest of [elsewhere("0.8.2"), elsewhere("0.8.0"), elsewhere("0.9.0")]) {
    serve.manifest = manifest;
    assert.deepEqual(await invoke(app, "plugin:updater|check", { timeout: 15000 }), { ok: true, value: null }, JSON.stringify(manifest));
  }
  offer("0.9.0-beta.1", Buffer.from("beta"), sign(Buffer.from("beta")));
  assert.deepEqual(await invoke(app, "plugin:updater|check", { timeout: 15000 }), { ok: true, value: null });
});

test("check reports server errors and its time-out", async () => {
  offer("0.9.0", Buffer.from("x"), sign(Buffer.from("x")));
  serve.status = 500;
  try {
    assert.deepEqual(await invoke(app, "plugin:updater|check", { timeout: 15000 }),
      { ok: false, error: "the update server answered with status 500" });
  } finally {
    serve.status = 200;
  }
  serve.hang = true;
  try {
    assert.deepEqual(await invoke(app, "plugin:updater|check", { timeout: 700 }),
      { ok: false, error: "the request to 127.0.0.1 timed out after 700 ms" });
  } finally {
    serve.hang = false;
  }
});

test("check refuses a server whose certificate the system does not trust", async () => {
  const h = freshHome();
  const other = await startApp({
    binary: testBinary,
    env: { ...h.env, SSL_CERT_FILE: "/nonexistent", SSL_CERT_DIR: "/nonexistent",
      QEL_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${port}/qel/latest.json`, QEL_TEST_UPDATE_PUBKEY: pubkey },
  });
  try {
    await pageReady(other);
    const r = await invoke(other, "plugin:updater|check", { timeout: 15000 });
    assert.equal(r.ok, false);
    assert.match(r.error, /^the request to 127\.0\.0\.1 failed: .*certificate verify failed/);
  } finally {
    await other.close();
    h.remove();
  }
});

test("a package whose signature does not match is refused and nothing is installed", async () => {
  const before = sha(readFileSync(installed));
  const good = Buffer.from("#!/bin/sh\nexit 0\n");
  for (const signature of [sign(Buffer.from("some other package")), Buffer.from("not a signature").toString("base64")]) {
    offer("0.9.1", good, signature);
    const found = await invoke(app, "plugin:updater|check", { timeout: 15000 });
    assert.equal(found.ok, true, found.error);
    const r = await downloadAndInstall(found.value.rid);
    assert.match(r.error ?? "", /^the update package's signature is invalid: /);
    assert.equal(sha(readFileSync(installed)), before);
  }
});

test("a signed package is downloaded with progress, installed in place, and runs on restart", async () => {
  const marker = join(home.root, "restarted-with");
  // The new "program" records that it ran and with which arguments.
  const pkg = Buffer.from(`#!/bin/sh\nprintf '%s\\n' "$@" > "${marker}"\n` + "#".repeat(300000) + "\n");
  offer("0.9.2", pkg, sign(pkg));
  const found = await invoke(app, "plugin:updater|check", { timeout: 15000 });
  assert.equal(found.ok, true, found.error);
  const r = await downloadAndInstall(found.value.rid).catch((e) => { console.log(app.driverLog()); throw e; });
  assert.equal(r.error, undefined);
  assert.equal(r.answer, null);
  assert.deepEqual(r.events[0], { event: "Started", data: { contentLength: pkg.length } });
  assert.deepEqual(r.events.at(-1), { event: "Finished" });
  const progress = r.events.slice(1, -1);
  assert.ok(progress.length >= 2);
  assert.ok(progress.every((e) => e.event === "Progress"));
  assert.equal(progress.reduce((n, e) => n + e.data.chunkLength, 0), pkg.length);
  assert.equal(sha(readFileSync(installed)), sha(pkg));
  // Restart runs the installed file, not the process's old image.
  await app.script("window.__QEL__.invoke('plugin:process|restart'); return null;").catch(() => {});
  const args = await waitFor("the new program to run", () => existsSync(marker) && readFileSync(marker, "utf8"));
  assert.equal(args, "--automation\n");
});

test("without updater settings nothing is registered and updater_configured answers false", async () => {
  const h = freshHome();
  const other = await startApp({ binary: testBinary, env: { ...h.env, QEL_TEST_NO_UPDATER: "1" } });
  try {
    await pageReady(other);
    assert.deepEqual(await invoke(other, "updater_configured"), { ok: true, value: false });
    assert.deepEqual(await invoke(other, "plugin:updater|check", { timeout: 1000 }),
      { ok: false, error: "Command plugin:updater|check not found" });
  } finally {
    await other.close();
    h.remove();
  }
});
