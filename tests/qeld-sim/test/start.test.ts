import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";

const top = resolve(import.meta.dirname, "../../..");

// The README's first step on a fresh clone: only the committed files, no node_modules anywhere.
function fresh_copy(): string {
  const dir = mkdtempSync(join(tmpdir(), "qel-fresh-"));
  const files = execFileSync("git", ["ls-files", "--cached", "--others", "--exclude-standard", "Makefile", "scripts", "tests/qeld-sim"], { cwd: top, encoding: "utf8" })
    .split("\n")
    .filter(Boolean);
  for (const file of files) {
    mkdirSync(dirname(join(dir, file)), { recursive: true });
    cpSync(join(top, file), join(dir, file));
  }
  // A clone is a repository: the set-up reads which lock files it holds from git.
  execFileSync("git", ["init", "-q"], { cwd: dir });
  execFileSync("git", ["add", "-A"], { cwd: dir });
  return dir;
}

test("`make sim` on a fresh clone installs the daemon's packages and starts it", { timeout: 180_000 }, async () => {
  const dir = fresh_copy();
  const child = spawn("make", ["--no-print-directory", "sim", "SIM_PORT=0"], { cwd: dir, stdio: ["ignore", "pipe", "pipe"], detached: true });
  let output = "";
  child.stderr.on("data", (d) => (output += d));
  try {
    const started = await new Promise<string>((ok, fail) => {
      createInterface({ input: child.stdout }).on("line", (line) => {
        output += line + "\n";
        if (/url=http:\/\/127\.0\.0\.1:\d+ token=\S+/.test(line)) ok(line);
      });
      child.once("exit", (code) => fail(new Error(`make sim ended with ${code}:\n${output}`)));
    });
    const url = /url=(\S+)/.exec(started)![1];
    const link = await (await fetch(`${url}/__sim/link`, { method: "POST" })).json();
    assert.match(link.link, /\/pair#v=1&serverId=/);
  } finally {
    try {
      process.kill(-child.pid!, "SIGTERM");
    } catch {}
    rmSync(dir, { recursive: true, force: true });
  }
});

/** Starts the daemon's command with these arguments; its url, and a way to end it. */
async function start_command(args: string[]): Promise<{ url: string; stop: () => Promise<void> }> {
  const child = spawn(process.execPath, ["--import", "tsx", "src/main.ts", "--port", "0", ...args], { cwd: resolve(import.meta.dirname, ".."), stdio: ["ignore", "pipe", "inherit"] });
  const line = await new Promise<string>((ok, fail) => {
    createInterface({ input: child.stdout! }).once("line", ok);
    child.once("exit", (code) => fail(new Error(`qeld-sim ended with ${code}`)));
  });
  return {
    url: /url=(\S+)/.exec(line)![1],
    stop: () => new Promise<void>((ok) => (child.once("exit", () => ok()), child.kill("SIGTERM"))),
  };
}

test("with a state file, a restarted daemon keeps its server id and the devices paired with it", { timeout: 60_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), "qeld-sim-state-"));
  const state = join(dir, "state.json");
  try {
    const first = await start_command(["--state", state]);
    const { invite } = await (await fetch(`${first.url}/__sim/link`, { method: "POST" })).json();
    const paired = await (await fetch(`${first.url}/pair`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ invite, name: "Laptop" }) })).json();
    await first.stop();
    const second = await start_command(["--state", state]);
    try {
      const health = await fetch(`${second.url}/health`, { headers: { Authorization: `Bearer ${paired.token}` } });
      assert.equal(health.status, 200);
      const { link } = await (await fetch(`${second.url}/__sim/link`, { method: "POST" })).json();
      assert.match(link, new RegExp(`serverId=${paired.serverId}&`));
    } finally {
      await second.stop();
    }
    // Without one, a new start forgets them.
    const third = await start_command([]);
    try {
      assert.equal((await fetch(`${third.url}/health`, { headers: { Authorization: `Bearer ${paired.token}` } })).status, 401);
    } finally {
      await third.stop();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
