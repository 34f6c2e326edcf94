import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, start_sim, stop, type Ctx, type PageTest, type SimProcess } from "../lib.ts";

// The sidebar against one or two simulated computers: which conversations show, the conversation
// menu and its confirmations, and the notifications that changes on another computer raise.

export const computers = (page: Page) => page.getByRole("navigation", { name: "Computers" });
export const block = (page: Page, name: string) => computers(page).getByRole("region", { name });

/** Pairs a simulated daemon through the add dialog with a link on the clipboard. */
export async function pair(page: Page, sim: SimProcess): Promise<void> {
  const { link } = await sim.control("link");
  await page.evaluate((t) => navigator.clipboard.writeText(t), link);
  await computers(page).getByRole("button", { name: "Add a computer" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Pair", exact: true }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await page.getByRole("textbox", { name: "Task prompt" }).waitFor();
}

export async function open_app(ctx: Ctx): Promise<Page> {
  await ctx.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ctx.app });
  await ctx.page.goto(ctx.app + "/");
  await ctx.page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
  return ctx.page;
}

/** Calls a simulated daemon's own interface, as another of its clients would. */
export async function daemon(sim: SimProcess, method: string, path: string, body?: unknown): Promise<any> {
  const res = await fetch(sim.url + path, {
    method,
    headers: { Authorization: `Bearer ${sim.token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.status === 204 ? null : res.json();
}

export const toasts = (page: Page) => page.locator("[data-sonner-toast]");
const needs_toasts = (page: Page) => toasts(page).filter({ hasText: "Needs you ·" });

/** A second simulated computer for the length of a test. */
export async function with_second(run: (sim: SimProcess) => Promise<void>): Promise<void> {
  const sim = await start_sim();
  try {
    await sim.control("config", "PUT", { computerName: "Studio" });
    await run(sim);
  } finally {
    await stop(sim.child);
  }
}

export const sidebar_tests: PageTest[] = [
  {
    name: "the sidebar runs the window's full height, welcome and chat alike",
    async run(ctx) {
      const page = await open_app(ctx);
      const heights = async () =>
        page.evaluate(() => {
          const aside = document.querySelector('aside[aria-label="Sidebar"]')!.getBoundingClientRect();
          const main = document.querySelector("main")!.getBoundingClientRect();
          return { aside: Math.round(aside.height), main: Math.round(main.height) };
        });
      const welcome = await heights();
      expect_equal(welcome.aside, welcome.main, "sidebar height beside the welcome view");
      await pair(page, ctx.sim);
      const chat = await heights();
      expect_equal(chat.aside, chat.main, "sidebar height beside the chat");
      expect_equal(ctx.problems, [], "console errors");
    },
  },
  {
    name: "a question on the other computer raises one Needs you toast, marks its row and titles the window; an archived one leaves",
    async run(ctx) {
      const page = await open_app(ctx);
      await pair(page, ctx.sim);
      await with_second(async (studio) => {
        // What already waits when a computer is first seen raises nothing.
        await studio.control("agent", "PUT", { stepMs: 20 });
        const old = await daemon(studio, "POST", "/tasks", { prompt: "Delete the build folder, ask for approval" });
        await eventually(async () => expect_true((await studio.control("conversations", "GET")).sessions[0].waiting, "waiting"), "studio waits");
        await pair(page, studio);
        await block(page, "Studio").locator(`[data-session="${old.sessionId}"] [data-status="needs"]`).waitFor();
        await eventually(async () => expect_equal(await page.title(), "(1) Qel", "window title"), "title counts what waits");
        expect_equal(await needs_toasts(page).count(), 0, "no toast for what already waited");

        await ctx.sim.control("agent", "PUT", { stepMs: 30 });
        const task = await daemon(ctx.sim, "POST", "/tasks", { prompt: "Delete the build folder, ask for approval" });
        const title = (await ctx.sim.control("conversations", "GET")).sessions.find((s: any) => s.id === task.sessionId).title;
        const toast = toasts(page).filter({ hasText: `Needs you · ${title}` });
        await toast.waitFor({ timeout: 20_000 });
        expect_true((await toast.innerText()).includes("qeld-sim"), "the computer's name as the detail");
        await toast.getByRole("button", { name: "Open" }).waitFor();
        await eventually(async () => expect_equal(await page.title(), "(2) Qel", "window title"), "title counts both");
        const row = block(page, "qeld-sim").locator(`[data-session="${task.sessionId}"]`);
        expect_equal(await row.locator("[data-status]").getAttribute("data-status"), "needs", "row status");
        expect_true((await row.innerText()).includes("Needs you"), "row label");
        await page.waitForTimeout(500);
        expect_equal(await needs_toasts(page).count(), 1, "exactly one toast");

        // Archived on that computer, the conversation leaves its list through the events.
        await daemon(ctx.sim, "PATCH", `/sessions/${task.sessionId}`, { archived: true });
        await row.waitFor({ state: "detached" });
        await eventually(async () => expect_equal(await page.title(), "(1) Qel", "title"), "one waits again");
      });
    },
  },
  {
    name: "from the Needs you view, a row of the selected computer shows its conversation and is marked current",
    async run(ctx) {
      const page = await open_app(ctx);
      const { id } = await ctx.sim.control("seed", "POST", { turns: 1, title: "Older plans" });
      await ctx.sim.control("seed", "POST", { turns: 1, title: "Newest plans" });
      await pair(page, ctx.sim);
      const row = block(page, "qeld-sim").locator(`[data-session="${id}"]`);
      await row.waitFor();
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /Needs you/ }).click();
      await page.locator('main[data-view="needs"]').waitFor();
      await row.locator("button").first().click();
      await page.locator('main[data-view="chat"]').waitFor();
      await page.locator("[data-chat-header] h1", { hasText: "Older plans" }).waitFor();
      await row.locator('[aria-current="page"]').waitFor();
    },
  },
  {
    name: "a computer shows pinned, waiting and open conversations before the rest, and Show more and Show less",
    async run(ctx) {
      const page = await open_app(ctx);
      const ids: string[] = [];
      for (let n = 5; n >= 1; n--) ids.unshift((await ctx.sim.control("seed", "POST", { turns: 1, title: `Chat ${n}` })).id);
      // Newest first is Chat 1; Chat 5, the oldest, is pinned.
      await daemon(ctx.sim, "PATCH", `/sessions/${ids[4]}`, { pinned: true });
      await pair(page, ctx.sim);
      const list = block(page, "qeld-sim");
      const titles = () => list.locator("[data-session]").evaluateAll((rows) => rows.map((r) => r.querySelector("button")?.textContent ?? ""));
      await eventually(async () => expect_equal((await titles()).length, 3, "three rows"), "rows");
      const shown = await titles();
      expect_true(/Chat 5/.test(shown[0]) && /Pinned/.test(await list.locator("[data-session]").first().innerHTML()), `pinned first: ${shown}`);
      await list.getByRole("button", { name: "Show 2 more" }).click();
      await eventually(async () => expect_equal((await titles()).length, 5, "all rows"), "expanded");
      await list.getByRole("button", { name: "Show less" }).click();
      await eventually(async () => expect_equal((await titles()).length, 3, "folded again"), "folded");
      // The open conversation stays among the shown ones.
      await list.getByRole("button", { name: "Show 2 more" }).click();
      await list.getByRole("button", { name: /Chat 3/ }).click();
      await list.getByRole("button", { name: "Show less" }).click();
      await eventually(async () => expect_true((await titles()).some((t) => /Chat 3/.test(t)), "open one shown"), "open one kept");
      expect_equal(await list.locator('[aria-current="page"]').count(), 1, "the open row is current");
    },
  },
  {
    name: "the conversation menu renames, pins, archives with a confirmation, unarchives and deletes",
    async run(ctx) {
      const page = await open_app(ctx);
      // Enough older ones that the list has hidden rows, and so an Archived section.
      for (let n = 0; n < 4; n++) await ctx.sim.control("seed", "POST", { turns: 1, title: `Filler ${n}` });
      const { id } = await ctx.sim.control("seed", "POST", { turns: 1, title: "Plan the trip" });
      await pair(page, ctx.sim);
      const list = block(page, "qeld-sim");
      const row = list.locator(`[data-session="${id}"]`);
      await row.click({ button: "right" });
      const items = page.getByRole("menu").getByRole("menuitem");
      expect_equal(await items.allTextContents(), ["Rename", "Set handle…", "Pin", "Archive…", "Delete…"], "menu entries of the open conversation");
      await page.getByRole("menuitem", { name: "Pin" }).click();
      await row.getByRole("img", { name: "Pinned" }).waitFor();

      await row.locator("button").first().dblclick();
      const field = list.getByRole("textbox", { name: "Conversation title" });
      await field.fill("Plan the summer trip");
      await field.press("Enter");
      await list.getByRole("button", { name: /Plan the summer trip/ }).waitFor();
      const state = await ctx.sim.control("conversations", "GET");
      expect_equal(state.sessions.find((s: any) => s.id === id).title, "Plan the summer trip", "title on the daemon");

      await row.hover();
      await row.getByRole("button", { name: "Conversation actions" }).click();
      await page.getByRole("menuitem", { name: "Archive…" }).click();
      const dialog = page.getByRole("dialog", { name: "Archive conversation?" });
      expect_true((await dialog.innerText()).includes('"Plan the summer trip" moves to Archived. Files and screenshots stay on qeld-sim.'), "archive text");
      await dialog.getByRole("button", { name: "Archive" }).click();
      await row.waitFor({ state: "detached" });

      await list.getByRole("button", { name: /^Show \d more$/ }).click();
      await list.getByRole("button", { name: "Archived" }).click();
      const archived = list.locator(`[data-session="${id}"]`);
      await archived.click({ button: "right" });
      expect_equal(await items.allTextContents(), ["Rename", "Unarchive", "Delete…"], "archived menu");
      await page.getByRole("menuitem", { name: "Delete…" }).click();
      const confirm = page.getByRole("dialog", { name: "Delete conversation?" });
      expect_true((await confirm.innerText()).includes("and its screenshots are removed from qeld-sim. This cannot be undone."), "delete text");
      await confirm.getByRole("button", { name: "Cancel" }).click();
      // Opened, an archived conversation still offers no handle.
      await archived.locator("button").first().click();
      await page.locator("[data-chat-header] h1", { hasText: "Plan the summer trip" }).waitFor();
      await archived.click({ button: "right" });
      expect_equal(await items.allTextContents(), ["Rename", "Unarchive", "Delete…"], "menu of the open archived conversation");
      await page.getByRole("menuitem", { name: "Unarchive" }).click();
      await eventually(async () => {
        const s = (await ctx.sim.control("conversations", "GET")).sessions.find((x: any) => x.id === id);
        expect_equal(s.archived, false, "unarchived");
      }, "unarchived on the daemon");
    },
  },
  {
    name: "changes to another computer's conversations go to its daemon; a failure is a notice",
    async run(ctx) {
      const page = await open_app(ctx);
      const { id } = await ctx.sim.control("seed", "POST", { turns: 1, title: "Elsewhere" });
      await pair(page, ctx.sim);
      await with_second(async (studio) => {
        await pair(page, studio);
        const row = block(page, "qeld-sim").locator(`[data-session="${id}"]`);
        await row.click({ button: "right" });
        await page.getByRole("menuitem", { name: "Pin" }).click();
        await row.getByRole("img", { name: "Pinned" }).waitFor();
        await ctx.sim.control("respond", "POST", { path: `/sessions/${id}`, status: 500, body: { error: "disk full" } });
        await row.click({ button: "right" });
        await page.getByRole("menuitem", { name: "Delete…" }).click();
        await page.getByRole("dialog", { name: "Delete conversation?" }).getByRole("button", { name: "Delete" }).click();
        await toasts(page).filter({ hasText: "disk full" }).waitFor();
        expect_equal(await row.count(), 1, "the list is not changed");
      });
    },
  },
  {
    name: "a conversation's desktop shows as a dot; its menu closes the desktop and seeds the browser profile",
    async run(ctx) {
      const page = await open_app(ctx);
      const { id } = await ctx.sim.control("seed", "POST", { turns: 1, title: "Browse the shop" });
      await ctx.sim.control("features", "PUT", { sessionDesktops: true });
      await ctx.sim.control("desktop", "PUT", { sessionId: id, state: "running", memoryBytes: 5e8, browserRunning: true });
      await pair(page, ctx.sim);
      const row = block(page, "qeld-sim").locator(`[data-session="${id}"]`);
      await row.locator('[title="Desktop running"]').waitFor();
      await ctx.sim.control("desktop", "PUT", { sessionId: id, state: "asleep", memoryBytes: 5e8 });
      await row.locator('[title="Desktop asleep"]').waitFor();

      await row.click({ button: "right" });
      await page.getByRole("menuitem", { name: "Use this browser profile for new conversations" }).click();
      await toasts(page).filter({ hasText: "Close the browser in this conversation first" }).waitFor();
      await ctx.sim.control("desktop", "PUT", { sessionId: id, state: "asleep", browserRunning: false });
      await row.click({ button: "right" });
      await page.getByRole("menuitem", { name: "Use this browser profile for new conversations" }).click();
      await toasts(page).filter({ hasText: "New conversations start with this conversation's browser logins." }).waitFor();

      await row.click({ button: "right" });
      await page.getByRole("menuitem", { name: "Archive…" }).click();
      const archive = page.getByRole("dialog", { name: "Archive conversation?" });
      expect_true((await archive.innerText()).includes("Its desktop closes; open windows are lost. "), "archive warns of the desktop");
      await archive.getByRole("button", { name: "Cancel" }).click();

      await row.click({ button: "right" });
      await page.getByRole("menuitem", { name: "Close desktop…" }).click();
      const dialog = page.getByRole("dialog", { name: "Close desktop?" });
      expect_true((await dialog.innerText()).includes("The running turn stops and open windows close. Files and browser logins are kept."), "close text");
      await dialog.getByRole("button", { name: "Close desktop" }).click();
      await toasts(page).filter({ hasText: "Desktop closed" }).waitFor();
      await row.locator("[data-desktop]").waitFor({ state: "detached" });
      expect_equal((await (await fetch(`${ctx.sim.url}/desktops`, { headers: { Authorization: `Bearer ${ctx.sim.token}` } })).json()).desktops, [], "closed on the daemon");
    },
  },
];
