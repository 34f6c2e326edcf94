import { chromium } from "playwright-core";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { build_harness, pair_in_preview, remove, serve_static, start_sim, stop, top } from "../lib.ts";

// The transcript with a long history: how soon the newest page of a 500-turn conversation of long
// Markdown replies shows, and how smooth the window stays while a reply streams below all 500 turns.
// Also the size of the main script as the program embeds it (Brotli, quality 11).

// A second reply streams under a trace, and the work that filled its longest frames is printed. With
// TRANSCRIPT_TRACE=<file> that trace is kept in the file, and the page's main-thread time while
// streaming is printed by kind of work (script, style, layout, paint...).

/** The complete spans of the page's main thread, each with its self time (its time less its children's). */
function main_thread_spans(events: any[]): { name: string; ts: number; self: number }[] {
  const main = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  const spans = events.filter((e) => e.ph === "X" && typeof e.dur === "number" && main.has(`${e.pid}:${e.tid}`));
  spans.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const out: { name: string; ts: number; self: number }[] = [];
  const open: { end: number; span: { self: number } }[] = [];
  for (const e of spans) {
    while (open.length && open[open.length - 1]!.end <= e.ts) open.pop();
    const parent = open[open.length - 1];
    if (parent) parent.span.self -= e.dur / 1000;
    // A script entry says which callback ran: React's scheduler, a timer, an event handler.
    const fn = e.args?.data?.functionName;
    const span = { name: e.name === "FunctionCall" && fn ? `FunctionCall ${fn}` : e.name === "EventDispatch" ? `EventDispatch ${e.args?.data?.type}` : e.name, ts: e.ts, self: e.dur / 1000 };
    out.push(span);
    open.push({ end: e.ts + e.dur, span });
  }
  return out;
}

/** Self time summed by name, largest first. */
function top_work(spans: { name: string; self: number }[], top: number): [string, number][] {
  const self = new Map<string, number>();
  for (const s of spans) self.set(s.name, (self.get(s.name) ?? 0) + s.self);
  return [...self].filter(([, ms]) => ms >= 0.5).sort((a, b) => b[1] - a[1]).slice(0, top);
}

/**
 * The `count` longest gaps between the marks the frame counter left, with the work that started in
 * each: the page's main thread by kind, and the display compositor drawing the frames (without a GPU
 * it draws in software, and an expensive layer such as a backdrop blur shows there, not in the page).
 */
function long_frames(events: any[], count: number): { ms: number; work: [string, number][] }[] {
  const marks = events.filter((e) => e.name === "bench-frame").map((e) => e.ts as number);
  marks.sort((a, b) => a - b);
  const spans = main_thread_spans(events);
  const draws = events.filter((e) => e.ph === "X" && e.name === "DirectRenderer::DrawFrame");
  const gaps = marks.slice(1).map((end, i) => ({ start: marks[i]!, end }));
  gaps.sort((a, b) => b.end - b.start - (a.end - a.start));
  return gaps.slice(0, count).map(({ start, end }) => {
    const drawn = draws.filter((e) => e.ts < end && e.ts + e.dur > start).reduce((sum, e) => sum + (Math.min(end, e.ts + e.dur) - Math.max(start, e.ts)) / 1000, 0);
    const work = top_work(
      spans.filter((s) => s.ts >= start && s.ts < end),
      6,
    );
    return { ms: (end - start) / 1000, work: [...work, ["display compositor drawing", drawn] as [string, number]] };
  });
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
  // The page's own busy time is less at the mercy of other work on the machine than its frame gaps.
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const busy = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return metrics.find((m) => m.name === "TaskDuration")!.value * 1000;
  };
  /** Streams one reply under all turns and returns the gaps between the frames drawn meanwhile. */
  const stream = async (seq: number, traced: string | null) => {
    await box!.fill("Give me a plan: steps to write a typescript parser");
    if (traced) await browser.startTracing(page, { path: traced, categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "blink.user_timing", "viz", ...(process.env.TRANSCRIPT_TRACE ? ["disabled-by-default-v8.cpu_profiler"] : [])] });
    // A string, so that the transpiler adds no helpers the page does not have. Each frame leaves a
    // mark in the trace, so that the long ones can be found there.
    await page.evaluate(`(() => {
      window.frames_ = [];
      window.stopFrames = false;
      let last = performance.now();
      const tick = (now) => {
        window.frames_.push(now - last);
        last = now;
        ${traced ? 'performance.mark("bench-frame");' : ""}
        if (!window.stopFrames) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    })()`);
    const busyBefore = await busy();
    await box!.press("Enter");
    // Waiting through the daemon, not the page: a locator polls the page on every frame.
    for (const end = Date.now() + 60_000; Date.now() < end; ) {
      const state = await sim.control("conversations", "GET");
      if (state.tasks.some((t: any) => t.sessionId === seed.id && t.seq === seq && t.status === "succeeded")) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    await new Promise((r) => setTimeout(r, 500));
    const frames = (await page.evaluate("window.stopFrames = true, window.frames_.slice(1)")) as number[];
    const busyMs = (await busy()) - busyBefore;
    if (traced) await browser.stopTracing();
    return { frames, busyMs };
  };

  const { frames, busyMs } = await stream(501, null);
  const sorted = [...frames].sort((a, b) => a - b);
  const p = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!;
  console.log(
    `frames while a reply streams under 500 turns: main thread busy ${busyMs.toFixed(0)} ms of ${frames.reduce((a, b) => a + b, 0).toFixed(0)} ms; ${frames.length} frames, median ${p(0.5).toFixed(1)} ms, p95 ${p(0.95).toFixed(1)} ms, longest ${sorted[sorted.length - 1]!.toFixed(1)} ms, over 50 ms: ${frames.filter((f) => f > 50).length} (goal: none)`,
  );

  // A second reply, traced: what the page's main thread did in its longest frames. Tracing costs
  // time of its own, so these frames are not the ones counted above.
  const traceFile = process.env.TRANSCRIPT_TRACE ?? join(harness, "stream-trace.json");
  const second = await stream(502, traceFile);
  const events = JSON.parse(readFileSync(traceFile, "utf8")).traceEvents;
  const longest = long_frames(events, 3);
  console.log(`the longest frames of a second, traced reply (${second.frames.filter((f) => f > 50).length} over 50 ms), by the work in them (self time):`);
  for (const f of longest) console.log(`  ${f.ms.toFixed(1)} ms: ${f.work.map(([name, ms]) => `${name} ${ms.toFixed(1)}`).join(", ")}`);
  if (process.env.TRANSCRIPT_TRACE) {
    console.log(`main-thread time while streaming, by task (self time; trace in ${traceFile}, opens in the DevTools Performance panel):`);
    for (const [name, ms] of top_work(main_thread_spans(events), 12)) console.log(`  ${ms.toFixed(1).padStart(8)} ms  ${name}`);
  }
} finally {
  await browser.close();
  await stop(sim.child);
  web.server.close();
  await remove(harness);
}
