import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, type Ctx, type PageTest } from "../lib.ts";

// The header above a conversation: the sync indicator beside the title and the computer status
// button with its popover, in the browser preview against the simulated daemon.

/** Pairs and seeds a finished conversation of three turns; answers its id. */
async function with_history(ctx: Ctx): Promise<{ page: Page; id: string }> {
  const { id } = await ctx.sim.control("seed", "POST", { turns: 3, title: "Synced history" });
  await pair_in_preview(ctx.context, ctx.page, ctx.app, ctx.sim);
  return { page: ctx.page, id };
}

/**
 * Opens the conversation afresh (it syncs on every open) and answers when "Syncing…" first showed,
 * in ms after the history request started (null: never), and how long that request took.
 */
async function open_and_watch(page: Page, id: string): Promise<{ shownAfter: number | null; syncMs: number; landedAfter: number }> {
  await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
  await page.getByText("What should an agent do on").waitFor();
  await page.evaluate(`(() => {
    performance.clearResourceTimings();
    window.syncShown_ = null;
    window.landed_ = null;
    const seen = () => {
      if (window.syncShown_ === null && document.querySelector('[data-sync="syncing"]')) window.syncShown_ = performance.now();
      if (window.landed_ === null && document.querySelector('[data-item="${id}-t3:m1"]')) window.landed_ = performance.now();
    };
    new MutationObserver(seen).observe(document.body, { childList: true, subtree: true, characterData: true });
  })()`);
  await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: /Synced history/ }).click();
  // Settled: the history answer has landed (its timing entry is written then) and the indicator is gone.
  const history = `performance.getEntriesByType("resource").filter((e) => e.name.includes("/sessions/${id}/history"))`;
  await page.waitForFunction(`${history}.length > 0`, undefined, { timeout: 15_000 });
  await page.locator(`[data-item="${id}-t3:m1"]`).waitFor();
  await page.locator('[data-sync="syncing"]').waitFor({ state: "detached" });
  await page.waitForTimeout(100);
  return page.evaluate(`(() => {
    const [sync] = ${history};
    return {
      shownAfter: window.syncShown_ === null ? null : window.syncShown_ - sync.startTime,
      syncMs: sync.responseEnd - sync.startTime,
      landedAfter: window.landed_ - sync.startTime,
    };
  })()`) as Promise<{ shownAfter: number | null; syncMs: number; landedAfter: number }>;
}

async function status_button(page: Page) {
  const button = page.locator("[data-computer-status]");
  await button.waitFor();
  return button;
}

/** The status button's tone and visible text once they match; refetches Health from the popover. */
async function check_again(page: Page): Promise<void> {
  await (await status_button(page)).click();
  const popover = page.getByRole("dialog");
  await popover.getByRole("button", { name: "Check again" }).click();
  await page.keyboard.press("Escape");
  await popover.waitFor({ state: "detached" });
}

/** The tone, the visible text and the name a screen reader reads for the status button. */
async function expect_status(page: Page, tone: string, text: RegExp, name: string) {
  const button = await status_button(page);
  await eventually(async () => {
    expect_equal(await button.getAttribute("data-computer-status"), tone, "status tone");
    const shown = (await button.innerText()).replace(/\s+/g, " ").trim();
    expect_true(text.test(shown), `status text ${text} in "${shown}"`);
    const named = page.getByRole("banner").getByRole("button", { name, exact: true });
    expect_true((await named.count()) === 1 && (await named.getAttribute("data-computer-status")) === tone, `the status button named "${name}"`);
  }, `status ${tone}`);
}

export const header_tests: PageTest[] = [
  {
    name: "Rename in the conversation menu keeps the title field focused with its text selected; what is typed becomes the title",
    async run(ctx) {
      await ctx.sim.control("features", "PUT", { sessionAdmin: true });
      const { page, id } = await with_history(ctx);
      await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: /Synced history/ }).click();
      await page.locator("[data-chat-header] h1", { hasText: "Synced history" }).waitFor();
      await page.getByRole("button", { name: "Conversation menu" }).click();
      await page.getByRole("menuitem", { name: "Rename" }).click();
      await page.getByRole("menu").waitFor({ state: "detached" });
      const field = page.locator("[data-chat-header]").getByRole("textbox", { name: "Conversation title" });
      await field.waitFor();
      // Typed, not filled: the keys go wherever the focus is.
      await page.keyboard.type("Renamed from the menu");
      await page.keyboard.press("Enter");
      await field.waitFor({ state: "detached" });
      await eventually(async () => {
        const s = (await ctx.sim.control("conversations", "GET")).sessions.find((x: any) => x.id === id);
        expect_equal(s.title, "Renamed from the menu", "title on the daemon");
      }, "renamed");
      await page.locator("[data-chat-header] h1", { hasText: "Renamed from the menu" }).waitFor();
    },
  },
  {
    name: "Syncing… shows only once a sync has lasted 300 ms; a quicker sync shows nothing",
    async run(ctx) {
      const { page, id } = await with_history(ctx);
      // A slow daemon: the history answer comes after 1.5 s, so the indicator shows for a while.
      await ctx.sim.control("delay", "POST", { path: `/sessions/${id}/history`, ms: 1500 });
      const slow = await open_and_watch(page, id);
      expect_true(slow.syncMs >= 1400, `the slow sync took its time (${slow.syncMs} ms)`);
      expect_true(slow.shownAfter !== null, "Syncing… shown during a slow sync");
      // The indicator's timer starts after the request does; a few ms of timer granularity allowed.
      expect_true(slow.shownAfter! >= 295, `Syncing… held back for 300 ms (shown ${slow.shownAfter} ms into the sync)`);
      expect_equal(await page.locator("[data-sync]").count(), 0, "nothing beside the title once synced");

      // A quick daemon: the answer lands and is shown well within 300 ms, and nothing shows. On a
      // machine too busy for that (the answer quick but its handling not), the open is tried again,
      // since the rule says nothing about slow syncs.
      let quick = null;
      for (let attempt = 0; attempt < 6 && quick === null; attempt++) {
        const run = await open_and_watch(page, id);
        if (run.syncMs < 200 && run.landedAfter < 250) quick = run;
      }
      expect_true(quick !== null, "a sync that answered and was shown within 250 ms");
      expect_equal(quick!.shownAfter, null, "Syncing… during a quick sync");
    },
  },
  {
    name: "the computer status button is read as its name, its status and its queued turns, set apart",
    async run(ctx) {
      const queued = [1, 2].map((n) => ({ id: `t${n}`, sessionId: `s${n}`, queuePosition: n }));
      await ctx.sim.control("respond", "POST", { path: "/queue", status: 200, times: -1, body: { running: [], queued } });
      await ctx.sim.control("health", "PUT", { checks: { workdir: { ok: false } } });
      const { page } = await with_history(ctx);
      await expect_status(page, "warning", /^qeld-sim 1 issue · 2 queued$/, "qeld-sim, 1 issue, 2 queued");
    },
  },
  {
    name: "the computer status shows Health: success, issues, Offline, and the popover lists the checks",
    async run(ctx) {
      const { page } = await with_history(ctx);
      await expect_status(page, "success", /^qeld-sim$/, "qeld-sim");

      // One failing check and one that does not know: one issue.
      await ctx.sim.control("health", "PUT", {
        checks: { workdir: { ok: true }, runner: { ok: false, detail: "claude is not installed" }, screen: { ok: false, unknown: true } },
      });
      await check_again(page);
      await expect_status(page, "warning", /qeld-sim 1 issue$/, "qeld-sim, 1 issue");
      await ctx.sim.control("health", "PUT", { checks: { workdir: { ok: false }, runner: { ok: false, detail: "claude is not installed" } } });
      await check_again(page);
      await expect_status(page, "warning", /qeld-sim 2 issues$/, "qeld-sim, 2 issues");

      await (await status_button(page)).click();
      const popover = page.getByRole("dialog");
      await popover.getByText(`${ctx.sim.url} · API v3`).waitFor();
      const checks = popover.getByRole("list", { name: "Health checks" }).getByRole("listitem");
      expect_equal(await checks.allInnerTexts(), ["workdir", "runner\nclaude is not installed"], "checks");
      expect_equal(await checks.getByRole("img", { name: "Failing" }).count(), 2, "failing marks");
      expect_equal(await popover.getByText("qeld is not reachable").count(), 0, "no reachability warning while Health answers");

      // The daemon goes away: the next Health request fails and the computer reads "Offline".
      await ctx.sim.control("away", "PUT", { away: true });
      await popover.getByRole("button", { name: "Check again" }).click();
      await popover.getByText("qeld is not reachable. Check the address, network or VPN.").waitFor();
      await page.keyboard.press("Escape");
      await expect_status(page, "offline", /qeld-sim Offline$/, "qeld-sim, Offline");

      // Back, with every check passing: no text, a success dot.
      await ctx.sim.control("away", "PUT", { away: false });
      await ctx.sim.control("health", "PUT", { reset: true });
      await check_again(page);
      await expect_status(page, "success", /^qeld-sim$/, "qeld-sim");
      await (await status_button(page)).click();
      const passing = page.getByRole("dialog").getByRole("list", { name: "Health checks" });
      expect_equal(await passing.getByRole("img", { name: "OK" }).count(), 2, "passing marks");
      expect_equal(await page.getByRole("dialog").getByText("qeld is not reachable").count(), 0, "warning gone");
    },
  },
];
