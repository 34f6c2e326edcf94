import { chromium } from "playwright-core";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { build_harness, pair_in_preview, remove, serve_static, start_sim, stop, top } from "../lib.ts";

// The transcript with a long history: how soon the newest page of a 500-turn conversation of long
// Markdown replies shows, and how smooth the window stays while a reply streams below all 500 turns.
// Also the size of the main script as the program embeds it (Brotli, quality 11).

// With TRANSCRIPT_TRACE=<file> the streaming part is also traced into that file, and the page's
// main-thread time is printed by kind of work (script, style, layout, paint...).

/** Self time of each kind of traced work on the page's main thread, largest first. */
function main_thread_time(trace: { traceEvents: any[] }, top: number): [string, number][] {
  const events = trace.traceEvents;
  const main = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  const spans = events.filter((e) => e.ph === "X" && typeof e.dur === "number" && main.has(`${e.pid}:${e.tid}`));
  spans.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map<string, number>();
  const open: any[] = [];
  for (const e of spans) {
    while (open.length && open[open.length - 1].ts + open[open.length - 1].dur <= e.ts) open.pop();
    const parent = open[open.length - 1];
    if (parent) self.set(parent.name, (self.get(parent.name) ?? 0) - e.dur / 1000);
    self.set(e.name, (self.get(e.name) ?? 0) + e.dur / 1000);
    open.push(e);
  }
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, top);
}

const dist = join(top, "ui/dist");
const main = readdirSync(join(dist, "assets")).find((f) => /^index-.*\.js$/.test(f));
if (main) {
  const bytes = readFileSync(join(dist, "assets", main));
  const brotli = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  console.log(`main script: ${(bytes.length / 1024).toFixed(0)} KB, Brotli ${(brotli.length / 1024).toFixed(0)} KB (goal <= 250 KB)`);
}

const harness = await build_harness();
const web = await serve_static(dist, harness);
const sim = await start_sim();
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"] });
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const seed = await sim.control("seed", "POST", { turns: 500, long: true, title: "Long history" });
  await pair_in_preview(context, page, web.url, sim);

  // Opening: from the click on the sidebar's row to the newest reply on screen.
  const opens: number[] = [];
  for (let round = 0; round < 5; round++) {
    await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
    await page.getByText("What should an agent do on").waitFor();
    const item = page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: /Long history/ });
    const started = await page.evaluate(() => performance.now());
    await item.click();
    await page.locator(`[data-item="${seed.id}-t500:m1"]`).waitFor();
    opens.push((await page.evaluate(() => performance.now())) - started);
  }
  opens.sort((a, b) => a - b);
  console.log(`open a 500-turn conversation, newest page shown: median ${opens[2].toFixed(0)} ms (min ${opens[0].toFixed(0)}, max ${opens[4].toFixed(0)})`);

  // Page every turn in, then stream a reply under all of them and record the frames.
  const scroller = page.locator("[data-transcript]");
  const footers = page.locator('[data-item-type="footer"]');
  while ((await footers.count()) < 500) {
    await scroller.evaluate((el) => (el.scrollTop = 0));
    await page.waitForTimeout(150);
  }
  await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
  await sim.control("agent", "PUT", { stepMs: 40 });
  // The prompt is typed before frames are counted, and sent through a handle found once: a locator
  // queries the whole page on every use, which would cost frames of its own.
  const box = await page.locator('textarea[aria-label="Task prompt"]').elementHandle();
  await box!.fill("Give me a plan: steps to write a typescript parser");
  // The page's own busy time is less at the mercy of other work on the machine than its frame gaps.
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const busy = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return metrics.find((m) => m.name === "TaskDuration")!.value * 1000;
  };
  const trace = process.env.TRANSCRIPT_TRACE;
  if (trace) await browser.startTracing(page, { path: trace, categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute"] });
  // A string, so that the transpiler adds no helpers the page does not have.
  await page.evaluate(`(() => {
    window.frames_ = [];
    let last = performance.now();
    const tick = (now) => {
      window.frames_.push(now - last);
      last = now;
      if (!window.stopFrames) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  })()`);
  const busyBefore = await busy();
  await box!.press("Enter");
  // Waiting through the daemon, not the page: a locator polls the page on every frame.
  for (const end = Date.now() + 60_000; Date.now() < end; ) {
    const state = await sim.control("conversations", "GET");
    if (state.tasks.some((t: any) => t.sessionId === seed.id && t.seq === 501 && t.status === "succeeded")) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  await new Promise((r) => setTimeout(r, 500));
  const frames = (await page.evaluate("window.stopFrames = true, window.frames_.slice(1)")) as number[];
  const busyMs = (await busy()) - busyBefore;
  if (trace) {
    await browser.stopTracing();
    console.log(`main-thread time while streaming, by task (self time; trace in ${trace}, opens in the DevTools Performance panel):`);
    for (const [name, ms] of main_thread_time(JSON.parse(readFileSync(trace, "utf8")), 12)) console.log(`  ${ms.toFixed(1).padStart(8)} ms  ${name}`);
  }
  frames.sort((a, b) => a - b);
  const p = (q: number) => frames[Math.min(frames.length - 1, Math.floor(q * frames.length))];
  console.log(
    `frames while a reply streams under 500 turns: main thread busy ${busyMs.toFixed(0)} ms of ${frames.reduce((a, b) => a + b, 0).toFixed(0)} ms; ${frames.length} frames, median ${p(0.5).toFixed(1)} ms, p95 ${p(0.95).toFixed(1)} ms, longest ${frames[frames.length - 1].toFixed(1)} ms, over 50 ms: ${frames.filter((f) => f > 50).length} (goal: none)`,
  );
} finally {
  await browser.close();
  await stop(sim.child);
  web.server.close();
  await remove(harness);
}
