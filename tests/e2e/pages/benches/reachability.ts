import { chromium, type Page } from "playwright-core";
import { join } from "node:path";
import { build_harness, pair_in_preview, remove, serve_static, start_sim, stop, top, type SimProcess } from "../lib.ts";
import { hold_in_page } from "../tests/reachability.ts";

// How soon the window tells that its computer went and came back, in seconds, as the header reads
// it: from a stop (every connection cut) to "Offline", from a freeze (connections taken, nothing
// answered) to "Offline", and from the return to the header online and a send that failed meanwhile
// offered again. The return depends on Health's back-off, so on how long the computer was gone.

const ROUNDS = 3;
/** How long the computer stays gone before it returns, counted from the header saying "Offline". */
const OUTAGE_MS = [3_000, 30_000];

const offline = `(() => {
  const s = document.querySelector("[data-computer-status]");
  return !!s && s.getAttribute("data-computer-status") === "offline" && s.textContent.includes("Offline");
})()`;
const online = `(() => {
  const s = document.querySelector("[data-computer-status]");
  return !!s && s.getAttribute("data-computer-status") !== "offline";
})()`;
const sendable = `(() => {
  const log = document.querySelector('[role="log"][aria-label="Conversation"]');
  const send = document.querySelector('button[aria-label="Send"]');
  return !!log && !log.querySelector('[role="alert"]') && !!send && !send.disabled;
})()`;

/** Seconds from `start` until the page expression holds. */
async function until(page: Page, expression: string, start: number): Promise<number> {
  await page.waitForFunction(expression, null, { polling: 50, timeout: 120_000 });
  return (Date.now() - start) / 1000;
}

const away = (sim: SimProcess, on: boolean) => sim.control("away", "PUT", { away: on });

function figures(values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)]!.toFixed(1)} s (min ${sorted[0]!.toFixed(1)}, max ${sorted.at(-1)!.toFixed(1)}, ${values.length} rounds)`;
}

const dist = join(top, "ui/dist");
const harness = await build_harness();
const web = await serve_static(dist, harness);
const sim = await start_sim();
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"] });
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  await sim.control("agent", "PUT", { stepMs: 0 });
  await pair_in_preview(context, page, web.url, sim);
  const prompt = page.getByRole("textbox", { name: "Task prompt" });
  await prompt.fill("Write a haiku about rain");
  await prompt.press("Enter");
  await page.locator('article[data-status="succeeded"]').waitFor({ timeout: 30_000 });

  // (a) A stop while the window is idle on the conversation.
  const stops: number[] = [];
  for (let round = 0; round < ROUNDS; round++) {
    const start = Date.now();
    await away(sim, true);
    stops.push(await until(page, offline, start));
    await away(sim, false);
    await until(page, online, Date.now());
  }
  console.log(`stop to "Offline": ${figures(stops)}`);

  // (b) A freeze: only the stream's silence and Health's time-out tell of it.
  const start = Date.now();
  const freeze = await fetch(`${sim.url}/__sim/freeze`, { method: "PUT", body: JSON.stringify({ frozen: true }) });
  if (freeze.ok) {
    const frozen = await until(page, offline, start);
    await fetch(`${sim.url}/__sim/freeze`, { method: "PUT", body: JSON.stringify({ frozen: false }) });
    await until(page, online, Date.now());
    console.log(`freeze to "Offline": ${frozen.toFixed(1)} s (1 round)`);
  } else {
    console.log(`freeze to "Offline": not measured, this simulated daemon cannot freeze (${freeze.status})`);
  }

  // (c) A send that fails as the computer goes, then its return after a short and a long outage.
  for (const outage of OUTAGE_MS) {
    await prompt.fill("And one about snow");
    const request = await hold_in_page(page, "POST", "/tasks");
    await prompt.press("Enter");
    await request.sent;
    await away(sim, true);
    await request.go();
    await until(page, offline, Date.now());
    await page.getByRole("log", { name: "Conversation" }).getByRole("alert").waitFor();
    await new Promise((r) => setTimeout(r, outage));
    const start = Date.now();
    await away(sim, false);
    const back = await until(page, online, start);
    const ready = await until(page, sendable, start);
    console.log(`return after ${outage / 1000} s away: header online ${back.toFixed(1)} s, the failed send's error gone and Send enabled ${ready.toFixed(1)} s`);
    await prompt.fill("");
  }
} finally {
  await browser.close();
  await stop(sim.child);
  web.server.close();
  await remove(harness);
}
