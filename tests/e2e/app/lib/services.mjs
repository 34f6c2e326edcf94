// Outside parties the program meets on a desktop, each started for one test: the simulated
// daemon, a private session bus with or without a Secret Service, another program holding the
// clipboard.
import { spawn, execFile } from "node:child_process";
import { mkdirSync } from "node:fs";
import { createInterface } from "node:readline";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { waitFor } from "./harness.mjs";

const top = resolve(dirname(fileURLToPath(import.meta.url)), "../../../..");

// Resolves {code, stdout (a Buffer)}; never rejects on a non-zero exit.
function run(cmd, args, { env = process.env, input } = {}) {
  return new Promise((ok) => {
    const child = execFile(cmd, args, { env, encoding: "buffer", timeout: 30000 }, (error, stdout, stderr) => {
      ok({ code: error ? (typeof error.code === "number" ? error.code : -1) : 0, stdout, stderr: String(stderr) });
    });
    if (input !== undefined) child.stdin.end(input);
  });
}

function ended(child) {
  return new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once("exit", r)));
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  await ended(child);
  clearTimeout(timer);
}

// The first line a child prints on standard output, within the time given.
function firstLine(child, what, timeoutMs = 60000) {
  const lines = createInterface({ input: child.stdout });
  return new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`${what} printed nothing within ${timeoutMs} ms`)), timeoutMs);
    child.once("exit", (code) => fail(new Error(`${what} ended early (${code})`)));
    lines.once("line", (line) => {
      clearTimeout(timer);
      lines.on("line", () => {});
      ok(line);
    });
  });
}

// The simulated daemon with its documented command; `control(path, method, body)` reaches its
// control interface.
export async function startSim(args = []) {
  const child = spawn(process.execPath, ["--import", "tsx", "src/main.ts", "--port", "0", ...args], {
    cwd: join(top, "tests/qeld-sim"),
    stdio: ["ignore", "pipe", "inherit"],
  });
  const line = await firstLine(child, "qeld-sim");
  const match = /url=(\S+) token=(\S+)/.exec(line);
  if (!match) {
    await stopChild(child);
    throw new Error(`unexpected qeld-sim output: ${line}`);
  }
  const url = match[1];
  return {
    url,
    async control(path, method = "POST", body) {
      const res = await fetch(`${url}/__sim/${path}`, {
        method,
        headers: body === undefined ? {} : { "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (!res.ok) throw new Error(`qeld-sim ${method} ${path}: ${res.status}`);
      return res.json();
    },
    stop: () => stopChild(child),
  };
}

export const KEYRING_PASSWORD = "qel-e2e-keyring-password";

// A session bus of its own that starts nothing on demand, so the only Secret Service on it is
// the one started here (gnome-keyring-daemon with a keyring unlocked by a test password) or none.
// `env` holds the bus address for the program and the tools that should use this bus.
export async function privateBus({ home, secretService }) {
  const conf = join(top, "tests/native/credentials/secret_service/session.conf");
  const session = spawn(
    "dbus-run-session",
    [`--config-file=${conf}`, "--", "sh", "-c", 'echo "$$ $DBUS_SESSION_BUS_ADDRESS"; exec sleep 86400'],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const [holder, address] = (await firstLine(session, "dbus-run-session")).split(" ");
  const env = { DBUS_SESSION_BUS_ADDRESS: address };
  const bus = {
    env,
    keyring: null,
    async stop() {
      if (bus.keyring) await stopChild(bus.keyring);
      // The bus ends with the program it runs.
      try {
        process.kill(Number(holder), "SIGTERM");
      } catch {}
      await ended(session);
    },
  };
  if (!secretService) return bus;

  const runDir = join(home.root, "run");
  mkdirSync(runDir, { mode: 0o700, recursive: true });
  const keyringEnv = { ...process.env, ...home.env, ...env, XDG_RUNTIME_DIR: runDir };
  delete keyringEnv.DISPLAY;
  delete keyringEnv.GNOME_KEYRING_CONTROL;
  let log = "";
  const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env: keyringEnv,
    stdio: ["pipe", "pipe", "pipe"],
  });
  keyring.stdout.on("data", (d) => (log += d));
  keyring.stderr.on("data", (d) => (log += d));
  keyring.stdin.end(KEYRING_PASSWORD);
  bus.keyring = keyring;
  try {
    await waitFor("gnome-keyring-daemon on the private bus", async () => {
      if (keyring.exitCode !== null) throw new Error("gnome-keyring-daemon ended: " + log);
      const r = await run(
        "dbus-send",
        ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
        { env: { ...process.env, ...env } },
      );
      return r.code === 0 && String(r.stdout).includes("boolean true");
    }, 60000);
  } catch (e) {
    await bus.stop();
    throw e;
  }
  return bus;
}

// The secret a tool other than the program finds in the Secret Service of `bus`, or null.
export async function secretToolLookup(bus, account) {
  const r = await run("secret-tool", ["lookup", "service", "com.plomvark.qel", "account", account], {
    env: { ...process.env, ...bus.env },
  });
  return r.code === 0 ? String(r.stdout) : null;
}

// What the clipboard offers as `target`, or null when nobody offers it.
async function clipboardOffers(target) {
  const r = await run("xclip", ["-o", "-selection", "clipboard", "-t", target]);
  return r.code === 0 ? r.stdout : null;
}

// Another program (xclip) takes the clipboard with `bytes` as its only target and keeps it until
// released. Resolves once the clipboard offers exactly those bytes.
export async function holdClipboard(bytes, target = "UTF8_STRING") {
  const data = Buffer.from(bytes);
  const child = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", target, "-i"], {
    stdio: ["pipe", "ignore", "ignore"],
  });
  child.stdin.end(data);
  try {
    await waitFor("xclip to own the clipboard", async () => {
      if (child.exitCode !== null) throw new Error(`xclip ended (${child.exitCode})`);
      const offered = await clipboardOffers(target);
      return offered !== null && offered.equals(data);
    }, 60000);
  } catch (e) {
    await stopChild(child);
    throw e;
  }
  return {
    // A paused owner holds the clipboard but answers no request, like a program that hangs.
    pause() {
      child.kill("SIGSTOP");
    },
    async release() {
      child.kill("SIGCONT");
      await stopChild(child);
      await clipboardEmpty();
    },
  };
}

// Resolves once no program owns the clipboard.
export function clipboardEmpty() {
  return waitFor("the clipboard to have no owner", async () => {
    const r = await run("xclip", ["-o", "-selection", "clipboard", "-t", "TARGETS"]);
    return r.code !== 0;
  }, 60000);
}

// A desktop notification server of the test's own on `bus` (lib/notification_server.py).
// `received` lists every Notify call as the server saw it (summary, body, actions, hints);
// `invoke(id, action)` clicks one as a user would.
export async function notificationServer(bus, { bodyMarkup = false } = {}) {
  const script = join(top, "tests/e2e/app/lib/notification_server.py");
  const child = spawn("/usr/bin/python3", [script, ...(bodyMarkup ? ["--body-markup"] : [])], {
    env: { ...process.env, ...bus.env },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const received = [];
  const closed = [];
  const ready = await firstLine(child, "the notification server");
  if (ready !== "ready") {
    await stopChild(child);
    throw new Error(`unexpected notification server output: ${ready}`);
  }
  createInterface({ input: child.stdout }).on("line", (line) => {
    const record = JSON.parse(line);
    (record.event === "notify" ? received : closed).push(record);
  });
  return {
    received,
    closed,
    invoke(id, action = "default") {
      child.stdin.write(`invoke ${id} ${action}\n`);
    },
    stop: () => stopChild(child),
  };
}
