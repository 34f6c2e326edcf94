import { spawn, type ChildProcess } from "node:child_process";
import { createServer, type Server } from "node:http";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import type { AddressInfo } from "node:net";
import { createInterface } from "node:readline";
import { build } from "esbuild";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

export const here = resolve(import.meta.dirname);
export const top = resolve(here, "../../..");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

/** Serves the built page (and the test harness under /__harness/) on loopback, as the app's origin. */
export async function serve_static(dist: string, harness: string): Promise<{ url: string; server: Server }> {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const [root, rel] = path.startsWith("/__harness/") ? [harness, path.slice(11)] : [dist, path === "/" ? "index.html" : path.slice(1)];
    const file = normalize(join(root, rel));
    if (!file.startsWith(root)) return void res.writeHead(403).end();
    try {
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
      res.end(body);
    } catch {
      res.writeHead(404).end("not found");
    }
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
  return { url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, server };
}

const HARNESS_PAGES = ["stream", "pairing", "live", "usb", "local"];

export async function build_harness(): Promise<string> {
  const out = await mkdtemp(join(tmpdir(), "qel-harness-"));
  await build({
    entryPoints: HARNESS_PAGES.map((name) => join(here, `harness/${name}.ts`)),
    // Harness pages that render the app's views take React from the front end's own packages.
    nodePaths: [join(top, "ui/node_modules")],
    bundle: true,
    format: "esm",
    target: "es2022",
    outdir: out,
    logLevel: "error",
  });
  for (const name of HARNESS_PAGES) await copy_file(join(here, `harness/${name}.html`), join(out, `${name}.html`));
  return out;
}

async function copy_file(from: string, to: string) {
  const { copyFile } = await import("node:fs/promises");
  await copyFile(from, to);
}

export interface SimProcess {
  url: string;
  token: string;
  child: ChildProcess;
  control(path: string, method?: string, body?: unknown): Promise<any>;
}

/** Starts the simulated daemon with its documented command on a free loopback port. */
export async function start_sim(): Promise<SimProcess> {
  const simDir = join(top, "tests/qeld-sim");
  const child = spawn(process.execPath, ["--import", "tsx", "src/main.ts", "--port", "0"], {
    cwd: simDir,
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout! });
  const first = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("qeld-sim did not start within 30 s")), 30_000);
    child.once("exit", (code) => reject(new Error(`qeld-sim exited with ${code}`)));
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line);
    });
  });
  const match = /url=(\S+) token=(\S+)/.exec(first);
  if (!match) throw new Error(`unexpected qeld-sim output: ${first}`);
  lines.on("line", () => {});
  const url = match[1];
  return {
    url,
    token: match[2],
    child,
    async control(path, method = "POST", body) {
      const res = await fetch(`${url}/__sim/${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
      return res.json();
    },
  };
}

export function stop(child: ChildProcess): Promise<void> {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
    setTimeout(() => child.kill("SIGKILL"), 5000).unref();
  });
}

export async function remove(dir: string) {
  await rm(dir, { recursive: true, force: true });
}

export interface Ctx {
  browser: Browser;
  context: BrowserContext;
  page: Page;
  app: string;
  sim: SimProcess;
  /** Console errors and page errors seen so far. */
  problems: string[];
}

export type PageTest = {
  name: string;
  run: (ctx: Ctx) => Promise<void>;
  /** For the few tests that wait for a poll of the app; 60 s otherwise. */
  timeoutMs?: number;
};

export function expect_equal<T>(actual: T, expected: T, what: string): void {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

export function expect_true(value: unknown, what: string): void {
  if (!value) throw new Error(`expected ${what}`);
}

/** WCAG contrast ratio of two opaque sRGB colours given as [r, g, b], each 0 to 255. */
export function contrast_ratio(a: number[], b: number[]): number {
  const luminance = ([r, g, bl]: number[]) => {
    const [R, G, B] = [r, g, bl].map((v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * R + 0.7152 * G + 0.0722 * B;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/** Which of an element's painted colours a look at it takes in. */
export type Paint = "background" | "shadow" | "outline";

/**
 * The colours an element shows (its background, each colour of its box shadows or its outline), each
 * as painted over what lies behind the element, and what lies behind it: the backgrounds of all its
 * ancestors laid one over the other. All as opaque [r, g, b]; the page's own canvas does the
 * compositing, so translucent colours and any colour syntax the engine computes come out right.
 */
export async function painted(element: Locator, paints: Paint[]): Promise<{ behind: number[]; shown: number[][] }> {
  return element.evaluate((el, paints) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const g = canvas.getContext("2d", { willReadFrequently: true })!;
    const layers = ["#fff"];
    for (let e = el.parentElement; e; e = e.parentElement) layers.splice(1, 0, getComputedStyle(e).backgroundColor);
    for (const layer of layers) {
      g.fillStyle = layer;
      g.fillRect(0, 0, 1, 1);
    }
    const behind = [...g.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    const s = getComputedStyle(el);
    const colours: string[] = [];
    if (paints.includes("background")) colours.push(s.backgroundColor);
    if (paints.includes("shadow")) colours.push(...(s.boxShadow.match(/(?:rgba?|hsla?|oklab|oklch|lab|lch|color)\([^)]*\)/g) ?? []));
    if (paints.includes("outline") && s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0) colours.push(s.outlineColor);
    const shown: number[][] = [];
    for (const colour of colours) {
      g.fillStyle = `rgb(${behind.join(",")})`;
      g.fillRect(0, 0, 1, 1);
      g.fillStyle = colour;
      g.fillRect(0, 0, 1, 1);
      shown.push([...g.getImageData(0, 0, 1, 1).data.slice(0, 3)]);
    }
    return { behind, shown };
  }, paints);
}

/** The strongest contrast any of an element's chosen colours makes with what lies behind it. */
export async function strongest_contrast(element: Locator, paints: Paint[]): Promise<number> {
  const { behind, shown } = await painted(element, paints);
  return Math.max(1, ...shown.map((c) => contrast_ratio(c, behind)));
}

/** Polls until the check passes; generous, since CI machines are slow. */
export async function eventually<T>(check: () => Promise<T>, what: string, timeoutMs = 15_000): Promise<T> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`${what}: ${last instanceof Error ? last.message : String(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Presses a control that must be held as a user would, after it was found to read as held.
 *
 * A `disabled` control is held by the browser itself: it gets no click (a `pointer-events: none`
 * one lets the click through to what holds it) and never the focus, so no key can reach it and none
 * is pressed. The mouse click on its middle shows no more than that nothing covers it; what holds it
 * is the "held" check, which fails for a control that is not disabled.
 *
 * An `aria-disabled` control stays in play, and only its own handlers hold it: it gets the mouse
 * click, then the focus (given straight to it, so a control that lets the pointer through or takes
 * no focus on mousedown is still pressed, and it must hold the focus), then Enter and Space.
 */
export async function press_held(page: Page, control: Locator, what: string): Promise<void> {
  const held = await control.evaluate((el) =>
    (el as HTMLButtonElement).disabled === true ? "disabled" : el.getAttribute("aria-disabled") === "true" ? "aria-disabled" : null,
  );
  expect_true(held !== null, `${what} to be held`);
  const box = await control.boundingBox();
  if (!box) throw new Error(`${what} is not on the page`);
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  // A held control may let the pointer through to what holds it; nothing else may lie over it.
  const uncovered = await control.evaluate((el, [px, py]) => {
    const hit = document.elementFromPoint(px!, py!);
    return el.contains(hit) || (getComputedStyle(el).pointerEvents === "none" && !!hit && hit.contains(el));
  }, [x, y]);
  expect_true(uncovered, `${what} to be uncovered`);
  await page.mouse.click(x, y);
  if (held === "disabled") return;
  // Read without waiting: a press that went through may have taken the control away, which fails.
  const focused = await control.evaluateAll((els) => {
    if (els.length !== 1) return false;
    (els[0] as HTMLElement).focus();
    return els[0] === document.activeElement;
  });
  expect_true(focused, `${what} to hold the focus`);
  await page.keyboard.press("Enter");
  await page.keyboard.press("Space");
}

/** Seeds the page's stored app state before any of its scripts run. */
export async function seed_app_state(page: Page, state: Record<string, unknown>): Promise<void> {
  await page.addInitScript((text) => {
    if (!sessionStorage.getItem("seeded")) {
      localStorage.setItem("qel.app", text);
      sessionStorage.setItem("seeded", "1");
    }
  }, JSON.stringify({ version: 7, state }));
}

export async function stored_app_state(page: Page): Promise<any> {
  return page.evaluate(() => JSON.parse(localStorage.getItem("qel.app") ?? "null"));
}

/**
 * Opens the browser preview and pairs it with the simulated daemon through the add-computer
 * dialog (the link on the clipboard skips to the confirm step); waits for the composer.
 */
export async function pair_in_preview(context: BrowserContext, page: Page, app: string, sim: SimProcess): Promise<void> {
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app });
  await page.goto(app + "/");
  await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
  const { link } = await sim.control("link");
  await page.evaluate((t) => navigator.clipboard.writeText(t), link);
  await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Pair", exact: true }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await page.getByRole("textbox", { name: "Task prompt" }).waitFor();
}

/**
 * Page source of the commands every page with a desktop shell double needs: the credential store
 * holding the token of address "a1", events that register, and empty saved copies. Evaluates to
 * an object of command name to handler; the caller adds its own commands.
 */
export function shell_double_commands(token: string): string {
  return `(() => {
    const secrets = new Map([["a1.token", ${JSON.stringify(token)}]]);
    return {
      secret_get: (a) => secrets.get(a.account) ?? null,
      secret_set: (a) => void secrets.set(a.account, a.value),
      secret_delete: (a) => void secrets.delete(a.account),
      secret_storage_info: () => ({ backend: "keyring", path: null }),
      "plugin:event|listen": () => 1,
      "plugin:event|unlisten": () => null,
      history_list: () => [],
      history_load: () => null,
      history_save: () => null,
      history_size: () => 0,
    };
  })()`;
}

/**
 * Starts the page as inside the desktop app, its native commands answered by the double of
 * `shell_double_commands` and by `extra` (page source of further `name: handler` entries), after
 * `prelude` (page source run first).
 */
export async function as_desktop_app(page: Page, token: string, extra = "", prelude = ""): Promise<void> {
  // A text, not a function: the test runner's transform would add helpers the page does not have.
  await page.addInitScript(`(() => {
    ${prelude}
    const own = { ...${shell_double_commands(token)}, ${extra} };
    window.__QEL__ = {
      async invoke(cmd, args) {
        if (own[cmd]) return own[cmd](args);
        throw "unknown command " + cmd;
      },
      transformCallback: () => 1,
    };
  })();`);
}
