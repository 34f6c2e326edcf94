import { chromium, type Browser } from "playwright-core";
import { existsSync, readdirSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { build_harness, here, remove, serve_static, start_sim, stop, top, type Ctx, type PageTest, type SimProcess } from "./lib.ts";

/** Every module under tests/ adds its exported arrays of page tests; a new area is a new file. */
async function discover(): Promise<PageTest[]> {
  const dir = join(here, "tests");
  const found: PageTest[] = [];
  for (const file of readdirSync(dir).filter((f) => f.endsWith(".ts")).sort()) {
    const module = await import(pathToFileURL(join(dir, file)).href);
    for (const value of Object.values(module)) {
      if (Array.isArray(value) && value.every((t) => t && typeof t.name === "string" && typeof t.run === "function")) {
        found.push(...(value as PageTest[]));
      }
    }
  }
  return found;
}

const TEST_TIMEOUT_MS = 60_000;
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";

const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function within<T>(promise: Promise<T>, ms: number): Promise<T> {
  return Promise.race([promise, new Promise<T>((_, reject) => setTimeout(() => reject(new Error(`timed out after ${ms} ms`)), ms).unref())]);
}

/** Runs its share of the tests one after another against a simulated daemon of its own. */
async function worker(queue: PageTest[], app: string, tally: { passed: number; failed: number }) {
  let sim: SimProcess | null = null;
  let browser: Browser | null = null;
  try {
    sim = await start_sim();
    // A browser per worker: contexts of one browser share its clipboard, which the pairing tests use.
    // Playwright starts Chromium with a fresh temporary profile of its own and removes it afterwards.
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
    for (let first = true, test = queue.shift(); test; first = false, test = queue.shift()) {
      // Each test meets a daemon of its own: work a test started there (a running turn, a held
      // request) cannot reach into the next one.
      if (!first) {
        await stop(sim.child);
        sim = null;
        sim = await start_sim();
      }
      const context = await browser.newContext();
      const page = await context.newPage();
      const problems: string[] = [];
      page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
      page.on("pageerror", (e) => problems.push(e.message));
      const ctx: Ctx = { browser, context, page, app, sim, problems };
      try {
        await within(test.run(ctx), test.timeoutMs ?? TEST_TIMEOUT_MS);
        tally.passed++;
        console.log(`ok   ${test.name}`);
      } catch (error) {
        tally.failed++;
        console.log(`FAIL ${test.name}\n     ${error instanceof Error ? error.message : String(error)}`);
        if (problems.length) console.log(`     page console: ${problems.join(" | ")}`);
      } finally {
        await context.close().catch(() => {});
      }
    }
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (sim) await stop(sim.child);
  }
}

async function main(): Promise<number> {
  const all = await discover();
  const dist = join(top, "ui/dist");
  if (!existsSync(join(dist, "index.html"))) {
    console.error("ui/dist is missing: run `npm --prefix ui run build` first");
    console.log(`0 passed, ${all.length} failed`);
    return 1;
  }
  const filter = process.argv[2];
  const tests = filter ? all.filter((t) => t.name.includes(filter)) : all;
  // Tests are independent (each has a fresh browser context and a daemon of its own), so they share out
  // over a few workers; PAGE_TEST_WORKERS=1 runs them one by one.
  const workers = Math.max(1, Math.min(Number(process.env.PAGE_TEST_WORKERS) || Math.ceil(availableParallelism() / 2), tests.length));
  const harness = await build_harness();
  const web = await serve_static(dist, harness);
  const tally = { passed: 0, failed: 0 };
  try {
    const queue = [...tests];
    const results = await Promise.allSettled(Array.from({ length: workers }, () => worker(queue, web.url, tally)));
    for (const r of results) {
      if (r.status === "rejected") {
        tally.failed++;
        console.log(`FAIL worker: ${r.reason instanceof Error ? r.reason.message : String(r.reason)}`);
      }
    }
  } finally {
    web.server.closeAllConnections();
    web.server.close();
    await remove(harness);
  }
  console.log(`${tally.passed} passed, ${tally.failed} failed`);
  return tally.failed === 0 && tally.passed > 0 ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (error) => {
    console.error(error);
    console.log("0 passed, 1 failed");
    process.exit(1);
  },
);
