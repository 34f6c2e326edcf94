// Private data under the usual umask 022: conversations, files in flight and the web view's own
// storage are the user's alone (folders 0700, files 0600); a received file placed in the user's
// folder gets the user's usual mode.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, pageReady, invoke, freshHome, waitFor } from "./lib/harness.mjs";

let app, home, umask;
before(async () => {
  umask = process.umask(0o022);
  home = freshHome();
  app = await startApp({ env: home.env });
  await pageReady(app);
});
after(async () => {
  await app?.close();
  home?.remove();
  process.umask(umask);
});

const mode = (p) => statSync(p).mode & 0o777;

// Every folder and file below `root`, with its mode.
function modesBelow(root) {
  const out = [];
  for (const entry of readdirSync(root, { withFileTypes: true })) {
    const p = join(root, entry.name);
    if (entry.isSymbolicLink()) continue;
    out.push([p, mode(p)]);
    if (entry.isDirectory()) out.push(...modesBelow(p));
  }
  return out;
}

test("history, staged transfers and the web view's storage are private whatever the umask", async () => {
  assert.deepEqual(await invoke(app, "history_size", {}), { ok: true, value: 0 });
  const source = join(home.root, "upload.txt");
  writeFileSync(source, "bytes in flight");
  const id = "0123456789abcdef0123456789abcdef";
  const staged = await invoke(app, "transfer_stage", { id, source });
  assert.equal(staged.ok, true, staged.error);
  // The page's own storage: written by the web view's helper processes.
  await app.script(`localStorage.setItem("qel.private-check", "x"); return null;`);

  const data = join(home.env.XDG_DATA_HOME, "com.plomvark.qel");
  assert.equal(mode(data), 0o700);
  assert.equal(mode(join(data, "history.sqlite")), 0o600);
  assert.equal(mode(join(data, "transfers")), 0o700);
  assert.equal(mode(join(data, "transfers", id)), 0o600);

  const webData = join(home.env.XDG_DATA_HOME, "com.plomvark.qel.webview");
  const webCache = join(home.env.XDG_CACHE_HOME, "com.plomvark.qel");
  const hsts = () => [webData, webCache].some((root) => existsSync(root) && modesBelow(root).some(([p]) => p.endsWith("/hsts-storage.sqlite")));
  await waitFor("the web view's storage files", hsts, 30000);
  for (const root of [webData, webCache]) {
    assert.equal(mode(root), 0o700, root);
    const open = modesBelow(root).filter(([, m]) => (m & 0o077) !== 0);
    assert.deepEqual(open, [], `readable by others below ${root}`);
  }

  // Placed in the user's own folder, the received file is no longer in flight.
  const downloads = join(home.root, "Downloads");
  mkdirSync(downloads);
  const placed = await invoke(app, "transfer_place", { id, dir: downloads, name: "upload.txt" });
  assert.deepEqual(placed, { ok: true, value: join(downloads, "upload.txt") });
  assert.equal(mode(join(downloads, "upload.txt")), 0o644);
});
