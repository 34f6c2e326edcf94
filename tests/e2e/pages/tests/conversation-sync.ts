import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, type Ctx, type PageTest } from "../lib.ts";

// How the open conversation is brought back in step with the daemon in the browser preview:
// window focus in every main view, and Health answering again after the computer was unreachable.

const prompt = (page: Page) => page.getByRole("textbox", { name: "Task prompt" });
const turns = (page: Page) => page.getByRole("log", { name: "Conversation" }).locator("article");

/** Pairs, then runs one turn to its end and gives the new conversation's id. */
async function one_finished_turn(ctx: Ctx): Promise<string> {
  const { context, page, app, sim } = ctx;
  await sim.control("agent", "PUT", { stepMs: 0 });
  await pair_in_preview(context, page, app, sim);
  await prompt(page).fill("Write a haiku about rain");
  await prompt(page).press("Enter");
  await eventually(async () => expect_equal(await turns(page).first().getAttribute("data-status"), "succeeded", "turn status"), "turn finished", 30_000);
  const all = await sim.control("conversations", "GET");
  return all.sessions[0].id;
}

const focus_window = (page: Page) => page.evaluate(() => window.dispatchEvent(new Event("focus")));

async function history_requests(ctx: Ctx, id: string): Promise<number> {
  const log: { path: string }[] = await ctx.sim.control("requests", "GET");
  return log.filter((r) => r.path === `/sessions/${id}/history`).length;
}

export const conversation_sync_tests: PageTest[] = [
  {
    name: "regaining window focus resyncs the open conversation in the Needs you view too",
    async run(ctx) {
      const { page, sim } = ctx;
      const id = await one_finished_turn(ctx);
      await page.getByRole("button", { name: "Needs you" }).click();
      await page.locator('main[data-view="needs"]').waitFor();
      await sim.control("requests", "DELETE");
      await focus_window(page);
      await eventually(async () => expect_true((await history_requests(ctx, id)) > 0, "history asked for after focus"), "resync on focus");
    },
  },
  {
    name: "a conversation shown offline comes back when Health answers, without an event stream",
    // Health is polled every 30 s; the page waits for its next answer.
    timeoutMs: 120_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("features", "PUT", { events: false });
      await one_finished_turn(ctx);
      const indicator = page.locator('[data-sync="offline"]');
      await sim.control("away", "PUT", { away: true });
      await focus_window(page);
      await indicator.filter({ hasText: "Offline · showing saved copy" }).waitFor({ timeout: 30_000 });
      await sim.control("away", "PUT", { away: false });
      await indicator.waitFor({ state: "detached", timeout: 60_000 });
      await eventually(async () => expect_true(await page.getByRole("button", { name: "Send" }).isVisible(), "the composer is back"), "composer back");
      await prompt(page).fill("And one about snow");
      await eventually(async () => expect_true(await page.getByRole("button", { name: "Send" }).isEnabled(), "Send enabled"), "sending possible again");
    },
  },
];
