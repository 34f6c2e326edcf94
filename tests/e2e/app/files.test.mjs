// Files both ways through the shipped program: the Files dialog, the real transfer and
// local-folder commands, the simulated daemon's shared folder and tus server. The program is
// killed in the middle of an upload and of a download, started again, and the transfers resumed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { closeSync, existsSync, ftruncateSync, mkdirSync, openSync, readdirSync, readFileSync, readlinkSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, pageReady, freshHome, waitFor, processesMarked, shippedBinary, sleep } from "./lib/harness.mjs";
import { startSim } from "./lib/services.mjs";
import { choose as chooseIn, openFiles, programEnv, startPaired, DOWNLOAD_BUTTON, LOCAL_LIST as LOCAL, REFRESH_LOCAL, REFRESH_REMOTE, REMOTE_LIST as REMOTE, UPLOAD_BUTTON } from "./lib/files.mjs";

const MiB = 1024 * 1024;
const sha = (data) => createHash("sha256").update(data).digest("hex");
const shaFile = (path) => sha(readFileSync(path));

let sim, home, app, downloads, share, uploads, token;
const mark = `files-${process.pid}`;

async function launch() {
  app = await startApp({ env: programEnv(home, { QEL_E2E_MARK: mark }) });
  await pageReady(app);
  await openFiles(app);
}

const choose = (list, name) => chooseIn(app, list, name);
const uploadPatches = async () => (await sim.control("requests", "GET")).filter((r) => r.method === "PATCH").length;

before(async () => {
  sim = await startSim();
  token = (await sim.control("info", "GET")).token;
  ({ directory: share, uploads } = await sim.control("files", "GET"));
  home = freshHome();
  ({ app, downloads } = await startPaired(home, sim, token, { QEL_E2E_MARK: mark }));
});

after(async () => {
  await app?.close().catch(() => {});
  for (const pid of processesMarked(mark)) try { process.kill(pid, "SIGKILL"); } catch {}
  await sim?.stop();
  home?.remove();
});

test("a 64 MiB file goes up and another comes down, each checked by SHA-256 on both sides", async () => {
  const up = randomBytes(64 * MiB);
  writeFileSync(join(downloads, "up64.bin"), up);
  await sim.control("files/put", "POST", { path: "down64.bin", size: 64 * MiB });
  await app.click(REFRESH_LOCAL);
  await choose(LOCAL, "up64.bin");
  await app.click(UPLOAD_BUTTON);
  const info = await waitFor("the upload to land", async () => existsSync(join(share, "up64.bin")) && sim.control("files/info?path=up64.bin", "GET"), 300000);
  assert.equal(info.sha256, sha(up));

  await app.click(REFRESH_REMOTE);
  await choose(REMOTE, "down64.bin");
  await app.click(DOWNLOAD_BUTTON);
  const remote = await sim.control("files/info?path=down64.bin", "GET");
  await waitFor("the download to be placed", () => existsSync(join(downloads, "down64.bin")), 300000);
  assert.equal(shaFile(join(downloads, "down64.bin")), remote.sha256);
});

/** Kills the program and every web-view helper it started. */
async function kill() {
  const program = processesMarked(mark, shippedBinary);
  assert.ok(program.length > 0, "the program runs");
  for (const pid of processesMarked(mark)) try { process.kill(pid, "SIGKILL"); } catch {}
  await app.close().catch(() => {});
  await waitFor("the killed processes to go", () => processesMarked(mark).length === 0, 30000);
}

/** Kills the program, then starts it again on the same home. */
async function killAndRestart() {
  await kill();
  await launch();
}

test("an upload interrupted by killing the program resumes after a restart and sends nothing twice", async () => {
  await sim.control("files/faults", "PUT", { rate: 6 * MiB });
  const data = randomBytes(40 * MiB);
  writeFileSync(join(downloads, "killed-up.bin"), data);
  await sim.control("requests", "DELETE");
  await app.click(REFRESH_LOCAL);
  await choose(LOCAL, "killed-up.bin");
  await app.click(UPLOAD_BUTTON);
  await waitFor("part of the upload accepted", () => readdirSync(uploads).some((f) => /^[0-9a-f]{32}$/.test(f) && statSync(join(uploads, f)).size >= 8 * MiB), 120000);
  await sleep(1500); // the stored list catches up with the accepted chunks
  await killAndRestart();
  await sim.control("files/faults", "PUT", { rate: null });
  await waitFor("the paused upload", () => app.element("//button[normalize-space(.)='Continue']").catch(() => null), 30000);
  await app.click("//button[normalize-space(.)='Continue']");
  const info = await waitFor("the upload to land", async () => existsSync(join(share, "killed-up.bin")) && sim.control("files/info?path=killed-up.bin", "GET"), 300000);
  assert.equal(info.sha256, sha(data));
  // 10 chunks, plus at most the one in flight when the program died.
  assert.ok((await uploadPatches()) <= 11, `PATCH requests: ${await uploadPatches()}`);
});

test("a download interrupted by killing the program resumes from the staged bytes; the final name appears only when whole", async () => {
  await sim.control("files/faults", "PUT", { rate: 3 * MiB });
  const remote = await sim.control("files/put", "POST", { path: "killed-down.bin", size: 40 * MiB });
  await sim.control("requests", "DELETE");
  await app.click(REFRESH_REMOTE);
  await choose(REMOTE, "killed-down.bin");
  await app.click(DOWNLOAD_BUTTON);
  const staging = join(home.env.XDG_DATA_HOME);
  const stagedBytes = () => {
    let total = 0;
    const walk = (dir) => { for (const e of readdirSync(dir, { withFileTypes: true })) e.isDirectory() ? walk(join(dir, e.name)) : e.name.length === 36 && (total += statSync(join(dir, e.name)).size); };
    walk(staging);
    return total;
  };
  await waitFor("part of the download staged", () => stagedBytes() >= 8 * MiB, 120000);
  assert.equal(existsSync(join(downloads, "killed-down.bin")), false);
  await sleep(1500);
  await killAndRestart();
  await sim.control("files/faults", "PUT", { rate: null });
  await waitFor("the paused download", () => app.element("//button[normalize-space(.)='Continue']").catch(() => null), 30000);
  await app.click("//button[normalize-space(.)='Continue']");
  const final = join(downloads, "killed-down.bin");
  await waitFor("the download to be placed", () => {
    if (!existsSync(final)) return false;
    // Placed by a link or a copy that is flushed before it is named: never shorter than whole.
    assert.equal(statSync(final).size, 40 * MiB);
    return true;
  }, 300000);
  assert.equal(shaFile(final), remote.sha256);
  const gets = (await sim.control("requests?path=/files/killed-down.bin", "GET")).filter((r) => r.method === "GET");
  // 10 ranges, plus at most the two on their way when the program died.
  assert.ok(gets.length <= 12, `GET requests: ${gets.length}`);
});

/** The names of the staged files (named by their 36-character transfer id) under the data folder. */
function stagedFiles() {
  const names = [];
  const walk = (dir) => { for (const e of readdirSync(dir, { withFileTypes: true })) e.isDirectory() ? walk(join(dir, e.name)) : e.name.length === 36 && names.push(e.name); };
  walk(home.env.XDG_DATA_HOME);
  return names;
}

const tusUploads = () => readdirSync(uploads).filter((f) => /^[0-9a-f]{32}$/.test(f));
const uploadCreations = async () => (await sim.control("requests", "GET")).filter((r) => r.method === "POST" && r.path === "/file-uploads/").length;
const TRANSFERS = "//section[@aria-label='Transfers']";
/**
 * Waits until the transfer list is empty. A test that ends as its transfer finishes leaves a
 * finished line listed a while (across a restart too); a test that looks for the list to be empty
 * starts from there, so that what it finds is its own.
 */
const emptyList = () => waitFor("the finished line of the test before to go", async () => !(await app.element(TRANSFERS, 0).catch(() => null)), 60000);

test("cancelling a folder while two of its files run deletes both uploads and leaves no staged copy", async () => {
  await emptyList();
  await sim.control("files/faults", "PUT", { rate: 2 * MiB });
  mkdirSync(join(downloads, "four"));
  for (const n of [1, 2, 3, 4]) writeFileSync(join(downloads, "four", `f${n}.bin`), randomBytes(8 * MiB));
  await sim.control("requests", "DELETE");
  await app.click(REFRESH_LOCAL);
  await choose(LOCAL, "four");
  await app.click(UPLOAD_BUTTON);
  await waitFor("two uploads under way", () => tusUploads().filter((f) => statSync(join(uploads, f)).size > 0).length === 2, 120000);
  await app.click(`${TRANSFERS}//button[normalize-space(.)='Cancel']`);
  await waitFor("the row gone", async () => !(await app.element(TRANSFERS).catch(() => null)), 30000);
  await waitFor("both uploads deleted on the daemon", () => tusUploads().length === 0, 30000);
  await waitFor("no staged copy", () => stagedFiles().length === 0, 30000);
  await sim.control("files/faults", "PUT", { rate: null });
  // One more upload to its end: a stray start of a cancelled file would have shown by then.
  writeFileSync(join(downloads, "after.txt"), "after");
  await app.click(REFRESH_LOCAL);
  await choose(LOCAL, "after.txt");
  await app.click(UPLOAD_BUTTON);
  await waitFor("the next upload to land", () => existsSync(join(share, "after.txt")), 60000);
  await waitFor("its staged copy discarded", () => stagedFiles().length === 0, 30000);
  assert.equal(await uploadCreations(), 3);
  assert.equal(existsSync(join(share, "four")), false);
});

/** Quits the program as a user does: the program alone is told to end and lets its helpers go. */
async function quit() {
  const program = processesMarked(mark, shippedBinary);
  assert.equal(program.length, 1, "the program runs");
  process.kill(program[0], "SIGTERM");
  // The driver carries the mark too; it ends with its session, once the program is gone.
  const driver = (pid) => { try { return readlinkSync(`/proc/${pid}/exe`).endsWith("/WebKitWebDriver"); } catch { return false; } };
  const helpers = () => processesMarked(mark).filter((pid) => !driver(pid));
  await waitFor("the program and its helpers to end", () => helpers().length === 0, 60000);
  await app.close().catch(() => {});
  await waitFor("the driver to end", () => processesMarked(mark).length === 0, 30000);
}

/** The page's stored transfer list. */
const storedTransfers = async () => JSON.parse((await app.script("return localStorage.getItem('qel.fileTransfers.v2');")) ?? "[]");

test("an upload cancelled while it is being prepared leaves no staged copy once the program has quit and started again", async () => {
  await emptyList();
  // A sparse 8 GiB file: copying and digesting it takes far longer than cancelling and quitting.
  const huge = join(downloads, "huge.bin");
  const fd = openSync(huge, "w");
  ftruncateSync(fd, 8 * 1024 * MiB);
  closeSync(fd);
  await sim.control("requests", "DELETE");
  await app.click(REFRESH_LOCAL);
  await choose(LOCAL, "huge.bin");
  await app.click(UPLOAD_BUTTON);
  const row = `${TRANSFERS}//li[@aria-label='Upload huge.bin']`;
  await waitFor("the upload being prepared", () => app.element(`${row}[contains(., 'Preparing…')]`).catch(() => null), 30000);
  await app.click(`${row}//button[normalize-space(.)='Cancel']`);
  await waitFor("the row gone", async () => !(await app.element(row, 0).catch(() => null)), 30000);
  await quit();
  const [id] = stagedFiles();
  assert.equal(stagedFiles().length, 1, "the copy was still being made when the program quit");
  const folder = join(home.env.XDG_DATA_HOME, readdirSync(home.env.XDG_DATA_HOME).find((d) => existsSync(join(home.env.XDG_DATA_HOME, d, "transfers", id))), "transfers");
  // A folder in the copy's place cannot be discarded: the next start keeps the ended record, so
  // the test can see that it was stored rather than the copy going as one that no transfer names.
  renameSync(join(folder, id), join(folder, "copy-aside"));
  mkdirSync(join(folder, id));
  await launch();
  const kept = await waitFor("the ended record stored", async () => (await storedTransfers()).find((r) => r.id === id), 30000);
  assert.equal(kept.ended, true);
  assert.equal(kept.name, "huge.bin");
  await quit();
  rmSync(join(folder, id), { recursive: true });
  renameSync(join(folder, "copy-aside"), join(folder, id));
  await launch();
  await waitFor("the staged copy discarded", () => stagedFiles().length === 0, 60000);
  await waitFor("the ended record gone from storage", async () => !(await storedTransfers()).some((r) => r.id === id), 30000);
  await choose(LOCAL, "huge.bin");
  assert.equal(await app.element(TRANSFERS, 0).catch(() => null), null, "no transfer shown");
  assert.equal(await uploadCreations(), 0);
  rmSync(huge);
});

test("removing the computer deletes its paused upload on the daemon before the pairing, and the staged copy", async () => {
  await sim.control("files/faults", "PUT", { rate: 2 * MiB });
  writeFileSync(join(downloads, "paused.bin"), randomBytes(24 * MiB));
  await sim.control("requests", "DELETE");
  await app.click(REFRESH_LOCAL);
  await choose(LOCAL, "paused.bin");
  await app.click(UPLOAD_BUTTON);
  await waitFor("part of the upload accepted", () => tusUploads().some((f) => statSync(join(uploads, f)).size >= 4 * MiB), 120000);
  await app.click(`${TRANSFERS}//button[normalize-space(.)='Pause']`);
  await waitFor("the paused upload", () => app.element(`${TRANSFERS}//button[normalize-space(.)='Continue']`).catch(() => null), 30000);
  assert.equal(stagedFiles().length, 1);
  assert.equal(tusUploads().length, 1);

  await app.click("//div[@role='dialog']//button[@aria-label='Close']");
  await app.click("//aside[@aria-label='Sidebar']//button[starts-with(normalize-space(), 'Settings')]");
  await app.click("//nav[@aria-label='Settings sections']//button[contains(normalize-space(), 'qeld-sim')]");
  await app.click("//button[normalize-space()='Remove…']");
  await app.click("//div[@role='dialog'][.//h2[normalize-space()='Remove qeld-sim?']]//button[normalize-space()='Remove']");
  await waitFor("the upload deleted on the daemon", () => tusUploads().length === 0, 30000);
  await waitFor("the staged copy discarded", () => stagedFiles().length === 0, 30000);
  const requests = await waitFor("the daemon asked to forget this device", async () => {
    const seen = await sim.control("requests", "GET");
    return seen.some((r) => r.method === "DELETE" && r.path === "/pair") && seen;
  }, 30000);
  const deleted = requests.findIndex((r) => r.method === "DELETE" && r.path.startsWith("/file-uploads/"));
  const unpaired = requests.findIndex((r) => r.method === "DELETE" && r.path === "/pair");
  assert.ok(deleted >= 0 && unpaired > deleted, `DELETE of the upload at ${deleted}, of the pairing at ${unpaired}`);
  assert.equal(requests[deleted].authorization, `Bearer ${token}`);
});
