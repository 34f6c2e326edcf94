// Starts the real program through WebKitWebDriver (which passes "--automation") on the display
// that the runner started, and runs script in its page.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { copyFileSync, linkSync, mkdtempSync, rmSync, mkdirSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { basename, join, resolve } from "node:path";

export const buildDir = resolve(process.env.QEL_BUILD_DIR ?? "build");
export const shippedBinary = join(buildDir, "qel");
export const testBinary = join(buildDir, "tests/native/shell/qel-test");

export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.on("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A fresh home for one program run: its own data, config and cache folders.
export function freshHome() {
  const root = mkdtempSync(join(tmpdir(), "qel-e2e-"));
  for (const d of ["data", "config", "cache"]) mkdirSync(join(root, d));
  const env = {
    HOME: root,
    XDG_DATA_HOME: join(root, "data"),
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_CACHE_HOME: join(root, "cache"),
  };
  // The web view's helper processes may still be writing their caches for a while after the
  // program ends: removal retries, and a folder left behind in /tmp fails no test.
  const remove = () => {
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
    } catch (e) {
      console.warn(`could not remove ${root}: ${e.message}`);
    }
  };
  return { root, env, remove };
}

// How long the driver may take over one request before the step fails instead of stalling the
// run: generous for a loaded machine, far below the driver's own limits of minutes. A page load
// is cut off by the driver first (`pageLoadLimitMs`), so that its own message says what hung.
const requestLimitMs = 60000;
const pageLoadLimitMs = 45000;
// The limit of a script run in the page; a request that runs one waits that long and a little more.
const scriptLimitMs = 120000;

async function request(base, method, path, body, timeoutMs = requestLimitMs) {
  const signal = AbortSignal.timeout(timeoutMs);
  try {
    const res = await fetch(base + path, {
      method,
      signal,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) {
      const e = json.value ?? {};
      throw new Error(`WebDriver ${method} ${path}: ${e.error ?? res.status}: ${e.message ?? ""}`);
    }
    return json.value;
  } catch (error) {
    if (signal.aborted) throw new Error(`WebDriver ${method} ${path}: no answer within ${timeoutMs / 1000} s`);
    throw error;
  }
}

// Starts WebKitWebDriver and a session whose browser is `binary`. `env` replaces the variables
// the program sees (on top of the display).
export async function startApp({ binary = shippedBinary, env = {}, args = ["--automation"] } = {}) {
  const port = await freePort();
  const driverEnv = { ...process.env, ...env };
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env: driverEnv,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let driverLog = "";
  driver.stdout.on("data", (d) => (driverLog += d));
  driver.stderr.on("data", (d) => (driverLog += d));
  const base = `http://127.0.0.1:${port}`;
  const startBy = Date.now() + 30000;
  for (;;) {
    try {
      await request(base, "GET", "/status", undefined, 5000);
      break;
    } catch {
      if (Date.now() > startBy) {
        driver.kill("SIGKILL");
        throw new Error("WebKitWebDriver did not start: " + driverLog);
      }
      await sleep(50);
    }
  }
  let session;
  const sessionRequestedAt = Date.now();
  try {
    // Starting the program and its web process on a loaded machine may take a while.
    session = await request(
      base,
      "POST",
      "/session",
      { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } } },
      2 * requestLimitMs,
    );
  } catch (e) {
    driver.kill("SIGKILL");
    throw new Error(e.message + "\n" + driverLog);
  }
  const sid = session.sessionId;
  const app = {
    driverLog: () => driverLog,
    // When the driver was asked for the program (its own start-up not counted).
    sessionRequestedAt,
    // Runs `fn` (an async function's source) in the page with `args`; answers its result.
    run: (fn, ...fnArgs) =>
      request(base, "POST", `/session/${sid}/execute/async`, {
        script: `const done = arguments[arguments.length - 1];
                 (${fn})(...Array.prototype.slice.call(arguments, 0, -1)).then(
                   (v) => done({ ok: true, value: v === undefined ? null : v }),
                   (e) => done({ ok: false, error: typeof e === "string" ? e : String(e && e.message || e) }));`,
        args: fnArgs,
      }, scriptLimitMs + 30000),
    script: (source, ...fnArgs) => request(base, "POST", `/session/${sid}/execute/sync`, { script: source, args: fnArgs }),
    url: () => request(base, "GET", `/session/${sid}/url`),
    title: () => request(base, "GET", `/session/${sid}/title`),
    windowRect: () => request(base, "GET", `/session/${sid}/window/rect`),
    // A selector that begins with "/" or "(" is an XPath expression, any other a CSS selector.
    // Waits for the element as a user waits to see it: a dialog's code may still be on its way
    // when the click that opens it returns.
    async element(selector, timeoutMs = 15000) {
      const using = /^[/(]/.test(selector) ? "xpath" : "css selector";
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        try {
          const el = await request(base, "POST", `/session/${sid}/element`, { using, value: selector });
          return el["element-6066-11e4-a52e-4f735466cecf"];
        } catch (error) {
          if (!/no such element/.test(error.message) || Date.now() > deadline) throw error;
          await sleep(50);
        }
      }
    },
    async click(selector) {
      const id = await app.element(selector);
      return request(base, "POST", `/session/${sid}/element/${id}/click`, {});
    },
    // Types `text` into the element with the keyboard, as a user would ("\uE007" is Enter).
    async type(selector, text) {
      const id = await app.element(selector);
      return request(base, "POST", `/session/${sid}/element/${id}/value`, { text });
    },
    setTimeouts: (t) => request(base, "POST", `/session/${sid}/timeouts`, t),
    // Ends the session, the driver and the program the driver started. The driver ends the
    // program itself once the session is gone, but on a loaded machine a driver stopped too early
    // would leave it running (holding this test file's output pipes open); it is ended here then.
    async close() {
      const browsers = childrenOf(driver.pid);
      try {
        // Bounded: a program that keeps the driver's connection open must not hang the run.
        await request(base, "DELETE", `/session/${sid}`, undefined, 30000);
      } catch {}
      await waitFor("the driver to end the program", () => browsers.every((b) => !running(b)), 30000).catch(() => {});
      driver.kill("SIGTERM");
      if (!(await ended(driver, 30000))) driver.kill("SIGKILL");
      const driverEnded = await ended(driver, 30000);
      for (const b of browsers) {
        if (running(b)) try { process.kill(b.pid, "SIGKILL"); } catch {}
      }
      if (!driverEnded) throw new Error("WebKitWebDriver did not end, not even when killed");
    },
  };
  await app.setTimeouts({ script: scriptLimitMs, pageLoad: pageLoadLimitMs });
  return app;
}

// Whether `child` ends within `timeoutMs`. A child that ended by a signal has no exit code, only a
// signal code.
function ended(child, timeoutMs) {
  return new Promise((r) => {
    if (child.exitCode !== null || child.signalCode !== null) return r(true);
    const timer = setTimeout(() => {
      child.off("exit", done);
      r(false);
    }, timeoutMs);
    function done() {
      clearTimeout(timer);
      r(true);
    }
    child.once("exit", done);
  });
}

// Waits until the page has its bootstrap (window.__QEL__) and has loaded.
export async function pageReady(app) {
  for (let i = 0; i < 400; i++) {
    const ready = await app.script("return !!window.__QEL__ && document.readyState === 'complete';");
    if (ready) return;
    await sleep(50);
  }
  throw new Error("the page never got window.__QEL__");
}

// Calls a command through the page's bridge; answers {ok, value} or {ok: false, error}.
export function invoke(app, cmd, args) {
  return app.run(
    `async (cmd, args) => {
       const v = await window.__QEL__.invoke(cmd, args ?? undefined);
       if (v instanceof ArrayBuffer) return { arrayBuffer: true, length: v.byteLength, head: Array.from(new Uint8Array(v, 0, Math.min(16, v.byteLength))) };
       return v;
     }`,
    cmd,
    args ?? null,
  );
}

function processState(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
    const fields = stat.slice(stat.lastIndexOf(") ") + 2).split(" ");
    return { state: fields[0], ppid: Number(fields[1]), started: fields[19] };
  } catch {
    return null;
  }
}

// Whether a process seen before is still there (the same one, not a later one with its id) and
// not just waiting to be reaped.
function running({ pid, started }) {
  const s = processState(pid);
  return s !== null && s.started === started && s.state !== "Z";
}

function childrenOf(parent) {
  const found = [];
  for (const p of readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    const s = processState(p);
    if (s?.ppid === parent) found.push({ pid: Number(p), started: s.started });
  }
  return found;
}

// Processes whose environment carries `marker` (QEL_E2E_MARK=<marker>) and whose file is `binary`.
export function processesMarked(marker, binary) {
  const found = [];
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const env = readFileSync(`/proc/${pid}/environ`, "latin1");
      if (!env.split("\0").includes(`QEL_E2E_MARK=${marker}`)) continue;
      const exe = readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, "");
      if (binary && exe !== binary) continue;
      const state = readFileSync(`/proc/${pid}/stat`, "latin1").split(") ")[1]?.[0];
      if (state === "Z") continue;
      found.push(Number(pid));
    } catch {}
  }
  return found;
}

export async function waitFor(what, check, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
}

// Runs the program directly (no driver); answers its exit code and standard error.
export function runDirect(binary, env, timeoutMs = 60000) {
  return new Promise((ok) => {
    const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      ok({ code, signal, stderr });
    });
  });
}

// Ends the session and waits until every process started with `marker` (the program and the
// web view's helpers) has ended, so that a later start finds its stored data complete.
export async function closeApp(app, marker) {
  await app.close();
  try {
    await waitFor("the program and its helpers to end", () => processesMarked(marker).length === 0, 60000);
  } catch (e) {
    for (const pid of processesMarked(marker)) try { process.kill(pid, "SIGKILL"); } catch {}
    throw e;
  }
}

// The program at `binary` as the file `name` in `dir`: a hard link, or a copy across file systems.
// Whatever lies beside the original (the web process's module) is not beside this one.
export function programIn(dir, binary, name = basename(binary)) {
  const path = join(dir, name);
  try {
    linkSync(binary, path);
  } catch {
    copyFileSync(binary, path);
  }
  return path;
}

// One program of the test's own: a fresh home, the program started with `env` and its page ready.
// Afterwards the program and its helpers have ended and the home is gone.
export async function withApp(env, run) {
  const home = freshHome();
  const marker = randomUUID();
  try {
    const app = await startApp({ env: { ...home.env, ...env, QEL_E2E_MARK: marker } });
    try {
      await pageReady(app);
      return await run(app, { home, marker });
    } finally {
      await closeApp(app, marker);
    }
  } finally {
    home.remove();
  }
}

// Page-side source that reads the listed computers (`rows`: id, text, selected) and the main
// area's "Add a computer" button (`add`), for tests that check what the page shows.
export const COMPUTERS_SHOWN = `
    const rows = [...document.querySelectorAll('nav[aria-label="Computers"] [data-computer]')].map((row) => ({
      id: row.getAttribute("data-computer"),
      text: row.querySelector("button").textContent,
      selected: row.querySelector("button").getAttribute("aria-current") === "true",
    }));
    const add = [...document.querySelectorAll("main button")].find((b) => b.textContent.trim() === "Add a computer");`;
