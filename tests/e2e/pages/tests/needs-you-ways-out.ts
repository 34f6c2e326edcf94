import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, type Ctx, type PageTest } from "../lib.ts";
import { block, daemon, open_app, pair } from "./sidebar.ts";

// Leaving the Needs you view for a conversation the usual ways: Enter on the selected card after
// opening the view from the sidebar (by a click, or by the keyboard alone), and a sidebar row.

const sidebar = (page: Page) => page.locator('aside[aria-label="Sidebar"]');
const needs_entry = (page: Page) => sidebar(page).getByRole("button", { name: /^Needs you/ });
const title = (page: Page) => page.locator("[data-chat-header] h1");

/** Paired, with a conversation waiting for an approval, and a new chat open instead of it; answers its title. */
async function waiting_elsewhere(ctx: Ctx): Promise<{ page: Page; waiting: string; other: string }> {
  const page = await open_app(ctx);
  await ctx.sim.control("agent", "PUT", { stepMs: 20 });
  const waiting = "Delete the build folder, ask for approval";
  await daemon(ctx.sim, "POST", "/tasks", { prompt: waiting });
  await eventually(async () => expect_true((await ctx.sim.control("conversations", "GET")).sessions[0].waiting, "waiting"), "the turn waits");
  const { id: other } = await ctx.sim.control("seed", "POST", { turns: 1, title: "Something else" });
  await pair(page, ctx.sim);
  await sidebar(page).getByRole("button", { name: "New chat", exact: true }).click();
  await title(page).filter({ hasText: "New chat" }).waitFor();
  await eventually(async () => expect_true(/1/.test(await needs_entry(page).innerText()), "one waiting"), "the sidebar counts it");
  return { page, waiting, other };
}

/** Enter on the view, with the focus wherever opening it left it, opens the selected card's conversation. */
async function enter_opens(page: Page, waiting: string): Promise<void> {
  await page.locator('main[data-view="needs"]').waitFor();
  await page.locator("[data-waiting]").getByRole("region", { name: "The agent is waiting for you" }).waitFor();
  await page.keyboard.press("Enter");
  await page.locator('main[data-view="chat"]').waitFor();
  await title(page).filter({ hasText: waiting }).waitFor();
}

export const needs_you_ways_out_tests: PageTest[] = [
  {
    name: "Needs you: opened by a click on the sidebar entry, Enter opens the selected card's conversation",
    async run(ctx) {
      const { page, waiting } = await waiting_elsewhere(ctx);
      await needs_entry(page).click();
      // A button of the card takes Enter for itself.
      const card = page.locator("[data-waiting]").getByRole("region", { name: "The agent is waiting for you" });
      await card.getByRole("button", { name: "Reply…" }).focus();
      await page.keyboard.press("Enter");
      await card.getByRole("textbox", { name: "Note for the agent" }).waitFor();
      expect_equal(await page.locator("main").getAttribute("data-view"), "needs", "still the Needs you view");
      await needs_entry(page).click();
      expect_equal(await needs_entry(page).evaluate((el) => el === document.activeElement), true, "the entry keeps the focus");
      await enter_opens(page, waiting);
    },
  },
  {
    name: "Needs you: reached by Tab and opened by Enter on the sidebar entry, a second Enter opens the selected card's conversation",
    async run(ctx) {
      const { page, waiting } = await waiting_elsewhere(ctx);
      await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
      const on_entry = () => needs_entry(page).evaluate((el) => el === document.activeElement);
      for (let presses = 0; !(await on_entry()); presses++) {
        if (presses === 30) throw new Error("Tab never reached the Needs you entry");
        await page.keyboard.press("Tab");
      }
      await page.keyboard.press("Enter");
      await enter_opens(page, waiting);
    },
  },
  {
    name: "Needs you: Enter on another button of the sidebar does that button's own action",
    async run(ctx) {
      const { page, other } = await waiting_elsewhere(ctx);
      await needs_entry(page).click();
      await page.locator("[data-waiting]").getByRole("region", { name: "The agent is waiting for you" }).waitFor();
      await sidebar(page).getByRole("button", { name: /^Settings/ }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("dialog", { name: "Settings" }).waitFor();
      expect_equal(await page.locator("main").getAttribute("data-view"), "needs", "the view stays behind the settings");
      await page.keyboard.press("Escape");
      await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached" });
      // Another conversation's row opens that conversation, not the waiting one.
      await block(page, "qeld-sim").locator(`[data-session="${other}"]`).getByRole("button").first().focus();
      await page.keyboard.press("Enter");
      await page.locator('main[data-view="chat"]').waitFor();
      await title(page).filter({ hasText: "Something else" }).waitFor();
    },
  },
  {
    name: "Needs you: an archived row opens its conversation in place of the view and is marked current",
    async run(ctx) {
      const page = await open_app(ctx);
      // Enough newer ones that the list has hidden rows, and so an Archived section.
      const { id } = await ctx.sim.control("seed", "POST", { turns: 1, title: "Old plans" });
      for (let n = 0; n < 4; n++) await ctx.sim.control("seed", "POST", { turns: 1, title: `Filler ${n}` });
      await daemon(ctx.sim, "PATCH", `/sessions/${id}`, { archived: true });
      await pair(page, ctx.sim);
      const list = block(page, "qeld-sim");
      await list.getByRole("button", { name: /^Show \d+ more$/ }).click();
      await list.getByRole("button", { name: "Archived" }).click();
      const row = list.locator(`[data-session="${id}"]`);
      await row.waitFor();
      await needs_entry(page).click();
      await page.locator('main[data-view="needs"]').waitFor();
      await row.getByRole("button").first().click();
      await page.locator('main[data-view="chat"]').waitFor();
      await title(page).filter({ hasText: "Old plans" }).waitFor();
      await row.locator('[aria-current="page"]').waitFor();
    },
  },
];
