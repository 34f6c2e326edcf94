// The app's own updates as the user meets them: the launch check, the banner, the install dialog,
// progress, and the restart into the installed program; against a local HTTPS update server.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, pageReady, invoke, freshHome, testBinary, waitFor } from "./lib/harness.mjs";
import { startUpdateServer } from "./lib/update_server.mjs";

const sha = (b) => createHash("sha256").update(b).digest("hex");
const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

/** A program run with its own home and update server, installed from a copy that an update replaces. */
async function launch(prepare) {
  const home = freshHome();
  cleanups.push(() => home.remove());
  const updates = await startUpdateServer(home);
  cleanups.push(() => updates.close());
  prepare?.(updates, home);
  const installed = updates.installable(join(home.root, "qel"));
  const app = await startApp({ binary: installed, env: { ...home.env, ...updates.env } });
  cleanups.push(() => app.close());
  await pageReady(app);
  return { home, updates, installed, app };
}

const statusText = (app) => app.script("return document.querySelector('[data-update-banner]')?.textContent ?? null;");
const clickButton = (app, name) =>
  app.script(
    `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0] && !b.disabled);
     if (!b) return false; b.click(); return true;`,
    name,
  );

test("the launch check finds an update; Install and restart downloads with progress, installs and restarts into it", async () => {
  let release;
  let pkg, marker;
  const { installed, app } = await launch((u, home) => {
    marker = join(home.root, "restarted-with");
    // The "new version" records that it ran and with which arguments.
    pkg = Buffer.from(`#!/bin/sh\nprintf '%s\\n' "$@" > "${marker}"\n` + "#".repeat(300000) + "\n");
    u.offer("0.9.2", pkg, u.sign(pkg));
    u.serve.gate = new Promise((r) => (release = r));
  });
  const banner = await waitFor("the update banner", async () => {
    const text = await statusText(app);
    return text?.startsWith("Qel 0.9.2 is available.") && text;
  });
  assert.match(banner, /^Qel 0\.9\.2 is available\.Update…$/);
  assert.equal(await clickButton(app, "Update…"), true);
  await waitFor("the install dialog", () => app.script("return document.querySelector('[role=dialog]')?.textContent ?? '';").then((t) => t.startsWith("Install Qel 0.9.2?") && t));
  assert.equal(await clickButton(app, "Install and restart"), true);
  // The server holds back the second half of the package: the banner shows a share short of it,
  // once the first half's bytes are counted (it reads 0% until then).
  const progress = await waitFor("progress", async () => {
    const text = /^Installing update… (\d+)%$/.exec((await statusText(app)) ?? "");
    return text && Number(text[1]) > 0 && text[0];
  });
  const share = Number(/(\d+)%/.exec(progress)[1]);
  assert.ok(share <= 50, progress);
  release();
  const args = await waitFor("the installed program to run", () => existsSync(marker) && readFileSync(marker, "utf8"));
  assert.equal(args, "--automation\n");
  assert.equal(sha(readFileSync(installed)), sha(pkg));
});

test("a bad signature ends in the failure line and the current program keeps running", async () => {
  let pkg;
  const { installed, app } = await launch((u) => {
    pkg = Buffer.from("#!/bin/sh\nexit 0\n");
    u.offer("0.9.3", pkg, u.sign(Buffer.from("some other package")));
  });
  const before = sha(readFileSync(installed));
  await waitFor("the update banner", async () => (await statusText(app))?.startsWith("Qel 0.9.3 is available."));
  await clickButton(app, "Update…");
  await waitFor("the install dialog", () => clickButton(app, "Install and restart"));
  const failed = await waitFor("the failure line", async () => {
    const text = await statusText(app);
    return text?.startsWith("Update failed.") && text;
  });
  assert.equal(failed, "Update failed. Your current App is still available.Retry");
  assert.equal(sha(readFileSync(installed)), before);
  assert.deepEqual(await invoke(app, "plugin:app|version"), { ok: true, value: "0.8.2" });
});

test("a build without an update source shows no banner and keeps Check for updates disabled", async () => {
  const home = freshHome();
  cleanups.push(() => home.remove());
  const app = await startApp({ binary: testBinary, env: { ...home.env, QEL_TEST_NO_UPDATER: "1" } });
  cleanups.push(() => app.close());
  await pageReady(app);
  await waitFor("the sidebar", () => app.script("return !!document.querySelector('aside[aria-label=Sidebar]');"));
  await app.script(`[...document.querySelectorAll("aside button")].find((b) => b.textContent.startsWith("Settings")).click(); return null;`);
  const about = await waitFor("the About card", () => app.script("return document.querySelector('[data-testid=about-line]')?.textContent || null;"));
  assert.equal(about, "Version 0.8.2");
  const check = await app.script(`return [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Check for updates")?.disabled ?? null;`);
  assert.equal(check, true);
  assert.equal(await statusText(app), null);
});
