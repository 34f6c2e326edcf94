// Benchmark: 10,000 message events of one long reply applied to the conversation store and
// rendered in Chromium; prints the time per event near the start and at the 10,000th.
import { chromium } from "playwright-core";
import { mkdtemp, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "esbuild";
import { here, remove, serve_static, top } from "./lib.ts";

const EVENTS = Number(process.env.RENDER_BENCH_EVENTS) || 10_000;
const WINDOW = 100;

const out = await mkdtemp(join(tmpdir(), "qel-render-bench-"));
await build({
  entryPoints: [join(here, "render-bench/page.tsx")],
  bundle: true,
  format: "esm",
  target: "es2022",
  jsx: "automatic",
  // React comes from the front end's own packages, the same copy the app is built with.
  nodePaths: [join(top, "ui/node_modules")],
  outfile: join(out, "page.js"),
  define: { "process.env.NODE_ENV": '"production"' },
  minify: true,
  logLevel: "error",
});
await writeFile(join(out, "index.html"), '<!doctype html><html><body><div id="root"></div><script type="module" src="/page.js"></script></body></html>');
const { url, server } = await serve_static(out, out);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(url + "/");
  await page.waitForFunction(() => typeof (window as any).bench === "function");
  const { total: times, store, render } = await page.evaluate((n) => (window as any).bench(n), EVENTS);
  if (errors.length) throw new Error(errors.join("; "));
  const mean = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const first = mean(times.slice(0, WINDOW));
  const last = mean(times.slice(-WINDOW));
  const worst = Math.max(...times.slice(-WINDOW));
  console.log(
    `message events applied and rendered: ${EVENTS} events of one growing reply; per event ${first.toFixed(3)} ms over the first ${WINDOW}, ` +
      `${last.toFixed(3)} ms over the last ${WINDOW} (worst ${worst.toFixed(2)} ms; goal well under 16 ms at the ${EVENTS.toLocaleString("en")}th)`,
  );
  console.log(
    `  of which the store ${mean(store.slice(-WINDOW)).toFixed(3)} ms and rendering with layout ${mean(render.slice(-WINDOW)).toFixed(3)} ms over the last ${WINDOW}`,
  );
} finally {
  await browser.close();
  server.close();
  await remove(out);
}
