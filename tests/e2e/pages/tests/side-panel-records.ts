import type { Locator, Page } from "playwright-core";
import { eventually, expect_equal, expect_true, stored_app_state, type Ctx, type PageTest } from "../lib.ts";
import { block, daemon, open_app, pair, toasts } from "./sidebar.ts";

// The side panel and the views drawn from start-up, given records of odd shapes and code that
// fails to load: the window stays whole (sidebar, main view, composer) in every case.

type Detail = { session: { id: string }; tasks: any[]; activities?: any; questions?: any };

/**
 * The parts of the window that must still be there, and no view that says it failed (found by
 * their elements: an open dialog hides the rest of the window from the accessibility tree), nor
 * one that failed without a word but those named in `quiet`.
 */
async function expect_whole(page: Page, what: string, quiet: string[] = []): Promise<void> {
  const parts = {
    sidebar: await page.locator('aside[aria-label="Sidebar"]').count(),
    computers: await page.locator('nav[aria-label="Computers"]').count(),
    main: await page.locator("main").count(),
    failed: await page.locator("[data-view-error]:not([hidden])").count(),
    quiet: await page.locator("[data-view-error][hidden]").evaluateAll((all) => all.map((e) => e.getAttribute("data-view-error"))),
  };
  expect_equal(parts, { sidebar: 1, computers: 1, main: 1, failed: 0, quiet }, `${what}: the window is whole`);
}

/** Dialogs drawn from start-up on, their code, and how a user opens them. */
const DIALOGS: Array<{
  name: string;
  code: RegExp;
  open: (page: Page) => Promise<void>;
  shown: (page: Page) => Locator;
  toast: string;
  paired: boolean;
  failed: string;
}> = [
  {
    name: "Settings",
    failed: "the settings",
    code: /\/assets\/settings-dialog-[^/]*\.js$/,
    open: (page) => page.keyboard.press("Control+,"),
    shown: (page) => page.getByRole("dialog", { name: "Settings" }),
    toast: "Couldn't open Settings.",
    paired: true,
  },
  {
    // The first pairing, from the welcome view.
    name: "Add a computer",
    failed: "the add-computer dialog",
    code: /\/assets\/add-computer-dialog-[^/]*\.js$/,
    open: (page) => page.getByRole("main").getByRole("button", { name: "Add a computer" }).click(),
    // Named "Add a computer" or, with a link already on the clipboard, after the computer it adds.
    shown: (page) => page.getByRole("dialog"),
    toast: "Couldn't open Add a computer.",
    paired: false,
  },
  {
    name: "the command palette",
    failed: "the palette",
    code: /\/assets\/palette-[^/]*\.js$/,
    open: (page) => page.keyboard.press("Control+k"),
    shown: (page) => page.getByRole("dialog", { name: "Search or ask an agent" }),
    toast: "Couldn't open the command palette.",
    paired: true,
  },
];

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

/** A conversation's steps and questions as something else than a list of records. */
const ODD_LISTS: Array<{ what: string; change: (d: Detail) => void; steps: (d: Detail) => string[] }> = [
  {
    what: "steps and questions sent as objects",
    change: (d) => {
      d.activities = { a: 1 };
      d.questions = { a: 1 };
    },
    steps: () => [],
  },
  {
    what: "a null step and a null question",
    change: (d) => {
      d.activities = [null, ...d.activities];
      d.questions = [null, { id: "odd", taskId: d.tasks[0].id, kind: "question", status: "pending", text: "Which one?" }, null];
    },
    steps: (d) => [...d.activities.filter((a: any) => a && a.kind !== "reasoning" && a.kind !== "notice").map((a: any) => a.id), "q:odd"],
  },
];

export const side_panel_record_tests: PageTest[] = [
  {
    name: "side panel: steps and questions that are no list of records leave the panel and the transcript whole",
    async run(ctx: Ctx) {
      await ctx.sim.control("features", "PUT", { sessionHistory: false });
      const seeded: Array<{ id: string; steps: string[]; what: string; reply: string }> = [];
      for (const [i, list] of ODD_LISTS.entries()) {
        const reply = `The reply of odd list ${i}`;
        const { id } = await ctx.sim.control("seed", "POST", { turns: 1, title: `Odd list ${i}`, reply });
        const detail = (await daemon(ctx.sim, "GET", `/sessions/${id}`)) as Detail;
        list.change(detail);
        await ctx.sim.control("respond", "POST", { path: `/sessions/${id}`, status: 200, body: detail, times: -1 });
        seeded.push({ id, steps: list.steps(detail), what: list.what, reply });
      }
      const page = await open_app(ctx);
      await pair(page, ctx.sim);
      await page.keyboard.press("Control+Shift+B");
      await panel(page).getByRole("heading", { name: "Activity" }).waitFor();
      for (const { id, steps, what, reply } of seeded) {
        await block(page, "qeld-sim").locator(`[data-session="${id}"]`).getByRole("button").first().click();
        // The transcript and the panel draw from the same record: once the reply shows, so do the steps.
        await page.locator("main").getByText(reply).waitFor();
        await page.locator("main").getByText("Question number 1").waitFor();
        const listed = await panel(page).locator("[data-step]").evaluateAll((all) => all.map((e) => e.getAttribute("data-step")));
        expect_equal(listed, steps, `${what}: the steps listed`);
        await expect_whole(page, what);
      }
    },
  },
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
    name: "side panel: kept open from the last run, its code failing to load at start-up is logged, not left unhandled",
    async run(ctx) {
      const { page } = ctx;
      const unhandled: string[] = [];
      page.on("pageerror", (error) => unhandled.push(error.message));
      await open_app(ctx);
      await page.keyboard.press("Control+Shift+B");
      await eventually(async () => expect_equal((await stored_app_state(page)).state.previewOpen, true, "kept open"), "the panel kept open");
      await page.route(/\/assets\/side-panel-[^/]*\.js$/, (route) => route.abort());
      await page.reload();
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      await page.keyboard.press("Control+,");
      await page.getByRole("dialog").getByRole("button", { name: "Open the app log" }).click();
      await page.getByRole("dialog").getByRole("log", { name: "App log" }).getByText("loading the side panel's code failed:").waitFor();
      expect_equal(unhandled, [], "no unhandled failure");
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
      await eventually(() => expect_whole(page, "after the refused code", ["the settings"]), "the settings failed without a word");
      refuse = false;
      await page.keyboard.press("Control+,");
      await page.getByRole("dialog", { name: "Settings" }).waitFor();
      await expect_whole(page, "with the settings open");
      // Settings the user was not opening when their code failed are no news to them.
      expect_equal(await toasts(page).filter({ hasText: "Couldn't open" }).count(), 0, "no toast");
    },
  },
  ...DIALOGS.map(({ name, code, open, shown, toast, paired, failed }): PageTest => ({
    name: `window: ${name} whose code fails to load as it is opened says so, and the next opening shows it`,
    async run(ctx) {
      const { page } = ctx;
      let refuse = true;
      await page.route(code, (route) => (refuse ? route.abort() : route.continue()));
      await open_app(ctx);
      if (paired) await pair(page, ctx.sim);
      await open(page);
      await toasts(page).filter({ hasText: toast }).waitFor();
      // Closed again, its code asked for once more (and refused) before the next opening.
      await eventually(() => expect_whole(page, "after the failed opening", [failed]), "the failure settled");
      expect_equal(await page.getByRole("dialog").count(), 0, "no dialog");
      refuse = false;
      await open(page);
      await shown(page).waitFor();
      await expect_whole(page, `with ${name} open`);
    },
  })),
];
