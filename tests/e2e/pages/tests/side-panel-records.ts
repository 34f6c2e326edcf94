import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, type Ctx, type PageTest } from "../lib.ts";
import { block, daemon, open_app, pair } from "./sidebar.ts";

// The side panel and the views drawn from start-up, given records of odd shapes and code that
// fails to load: the window stays whole (sidebar, main view, composer) in every case.

type Detail = { session: { id: string }; tasks: any[]; activities?: any[]; questions?: any[] };

/**
 * The parts of the window that must still be there, and no view that says it failed (found by
 * their elements: an open dialog hides the rest of the window from the accessibility tree).
 */
async function expect_whole(page: Page, what: string): Promise<void> {
  const parts = {
    sidebar: await page.locator('aside[aria-label="Sidebar"]').count(),
    computers: await page.locator('nav[aria-label="Computers"]').count(),
    main: await page.locator("main").count(),
    failed: await page.locator("[data-view-error]").count(),
  };
  expect_equal(parts, { sidebar: 1, computers: 1, main: 1, failed: 0 }, `${what}: the window is whole`);
}

const panel = (page: Page) => page.getByRole("complementary", { name: "Side panel" });

/** A record the daemon might send, each with one field of another type than qeld documents. */
const ODD_RECORDS: Array<{ what: string; change: (d: Detail) => void; step: string }> = [
  {
    what: "a step's error sent as an object",
    change: (d) => d.activities!.push({ id: "odd", taskId: d.tasks[0].id, kind: "tool", title: "Odd step", status: "failed", error: { message: "boom" } }),
    step: "odd",
  },
  {
    what: "a file change without a path",
    change: (d) => d.activities!.push({ id: "odd", taskId: d.tasks[0].id, kind: "file_change", title: "Odd step", status: "completed", changes: [{ kind: "add" }] }),
    step: "odd",
  },
  {
    what: "file changes that are not a list",
    change: (d) => d.activities!.push({ id: "odd", taskId: d.tasks[0].id, kind: "file_change", title: "Odd step", status: "completed", changes: { path: "a.txt" } }),
    step: "odd",
  },
  {
    what: "a question's text sent as an object",
    change: (d) => (d.questions = [{ id: "odd", taskId: d.tasks[0].id, kind: "question", status: "pending", text: { body: "Which one?" } }]),
    step: "q:odd",
  },
  {
    what: "a turn's cost sent as text",
    change: (d) => (d.tasks[0].usage = { inputTokens: 1000, outputTokens: 200, costUsd: "0.5" }),
    step: "",
  },
];

export const side_panel_record_tests: PageTest[] = [
  {
    name: "side panel: a record with a field of another type is drawn and leaves the window whole",
    timeoutMs: 90_000,
    async run(ctx: Ctx) {
      // Without history pages a conversation is read whole from GET /sessions/{id}, which answers the odd record.
      await ctx.sim.control("features", "PUT", { sessionHistory: false });
      const seeded: Array<{ id: string; step: string; what: string }> = [];
      for (const [i, record] of ODD_RECORDS.entries()) {
        const { id } = await ctx.sim.control("seed", "POST", { turns: 1, title: `Odd record ${i}` });
        const detail = (await daemon(ctx.sim, "GET", `/sessions/${id}`)) as Detail;
        record.change(detail);
        await ctx.sim.control("respond", "POST", { path: `/sessions/${id}`, status: 200, body: detail, times: -1 });
        seeded.push({ id, step: record.step || (detail.activities ?? []).at(-1).id, what: record.what });
      }
      const page = await open_app(ctx);
      await pair(page, ctx.sim);
      await page.keyboard.press("Control+Shift+B");
      await panel(page).getByRole("heading", { name: "Activity" }).waitFor();
      // The list shows the newest three until asked for the rest.
      await block(page, "qeld-sim").getByRole("button", { name: /^Show \d+ more$/ }).click();
      for (const { id, step, what } of seeded) {
        await block(page, "qeld-sim").locator(`[data-session="${id}"]`).getByRole("button").first().click();
        // The row can only show once the panel has drawn the conversation's odd record.
        await panel(page).locator(`[data-step="${step}"]`).waitFor();
        await expect_whole(page, what);
      }
      await panel(page).getByRole("button", { name: "Details" }).click();
      expect_equal(await panel(page).locator("dt:text-is('Usage') + dd").textContent(), "1.2K tokens", "the usage without the cost given as text");
    },
  },
  {
    name: "side panel: its code failing to load says so in the panel, leaves the window whole, and Try again draws it",
    async run(ctx) {
      const { page } = ctx;
      let refuse = true;
      await page.route(/\/assets\/side-panel-[^/]*\.js$/, (route) => (refuse ? route.abort() : route.continue()));
      await open_app(ctx);
      await pair(page, ctx.sim);
      await page.keyboard.press("Control+Shift+B");
      await panel(page).getByText("Couldn't show the side panel").waitFor();
      expect_equal(await page.getByRole("textbox", { name: "Task prompt" }).count(), 1, "the composer is still there");
      refuse = false;
      await panel(page).getByRole("button", { name: "Try again" }).click();
      await panel(page).getByRole("heading", { name: "Activity" }).waitFor();
      await expect_whole(page, "after Try again");
    },
  },
  {
    name: "window: settings whose code fails to load at start-up leave the window whole, and opening them loads them again",
    async run(ctx) {
      const { page } = ctx;
      let refused = 0;
      let refuse = true;
      await page.route(/\/assets\/settings-dialog-[^/]*\.js$/, (route) => {
        if (!refuse) return route.continue();
        refused++;
        return route.abort();
      });
      await open_app(ctx);
      await pair(page, ctx.sim);
      // Its code is fetched after the first frame whether or not the settings are open.
      await eventually(async () => expect_true(refused > 0, "the settings' code asked for and refused"), "the refused code");
      await expect_whole(page, "after the refused code");
      refuse = false;
      await page.keyboard.press("Control+,");
      await page.getByRole("dialog", { name: "Settings" }).waitFor();
      await expect_whole(page, "with the settings open");
    },
  },
];
