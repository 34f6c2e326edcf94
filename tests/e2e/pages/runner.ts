import { chromium } from "playwright-core";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { build_harness, remove, serve_static, start_sim, stop, top, type Ctx, type PageTest } from "./lib.ts";
import { boot_tests } from "./tests/boot.ts";
import { appearance_tests } from "./tests/appearance.ts";
import { keyboard_tests } from "./tests/keyboard.ts";
import { daemon_tests } from "./tests/daemon.ts";

const TESTS: PageTest[] = [...boot_tests, ...appearance_tests, ...keyboard_tests, ...daemon_tests];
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

async function main(): Promise<number> {
  const dist = join(top, "ui/dist");
  if (!existsSync(join(dist, "index.html"))) {
    console.error("ui/dist is missing: run `npm --prefix ui run build` first");
    console.log(`0 passed, ${TESTS.length} failed`);
    return 1;
  }
  const filter = process.argv[2];
  const tests = filter ? TESTS.filter((t) => t.name.includes(filter)) : TESTS;
  const harness = await build_harness();
  const web = await serve_static(dist, harness);
  const sim = await start_sim();
  // Playwright starts Chromium with a fresh temporary profile of its own and removes it afterwards.
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
  let passed = 0;
  let failed = 0;
  try {
    for (const test of tests) {
      await sim.control("reset");
      const context = await browser.newContext();
      const page = await context.newPage();
      const problems: string[] = [];
      page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
      page.on("pageerror", (e) => problems.push(e.message));
      const ctx: Ctx = { browser, context, page, app: web.url, sim, problems };
      try {
        await within(test.run(ctx), TEST_TIMEOUT_MS);
        passed++;
        console.log(`ok   ${test.name}`);
      } catch (error) {
        failed++;
        console.log(`FAIL ${test.name}\n     ${error instanceof Error ? error.message : String(error)}`);
        if (problems.length) console.log(`     page console: ${problems.join(" | ")}`);
      } finally {
        await context.close().catch(() => {});
      }
    }
  } finally {
    await browser.close().catch(() => {});
    await stop(sim.child);
    web.server.closeAllConnections();
    web.server.close();
    await remove(harness);
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 && passed > 0 ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (error) => {
    console.error(error);
    console.log("0 passed, 1 failed");
    process.exit(1);
  },
);
