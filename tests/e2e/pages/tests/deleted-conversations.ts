import type { Page } from "playwright-core";
import { expect_equal, type PageTest } from "../lib.ts";
import { one_finished_turn, turns } from "./conversation-sync.ts";
import { block, daemon } from "./sidebar.ts";

// A conversation deleted on its computer while this window shows it: the window says where it
// went, unless the user deleted it here. One deleted elsewhere that is not open just leaves the list.

const header_title = (page: Page) => page.locator("[data-chat-header] h1");
const gone_words = (page: Page) => page.getByRole("main").locator("[data-gone]");
const NEW_CHAT = "What should an agent do on qeld-sim?";

/**
 * Holds the answer to the page's next DELETE of `path` in the browser: `answered` once the daemon
 * has carried it out (and so sent its event), `go` lets the answer reach the page.
 */
async function hold_answer_in_page(page: Page, path: string): Promise<{ answered: Promise<void>; go: () => void }> {
  let go!: () => void;
  const released = new Promise<void>((r) => (go = r));
  const answered = new Promise<void>((done) => {
    void page.route(
      (url) => url.pathname === path,
      async (route) => {
        if (route.request().method() !== "DELETE") return route.fallback();
        const response = await route.fetch();
        done();
        await released;
        await route.fulfill({ response });
      },
      { times: 1 },
    );
  });
  return { answered, go };
}

export const deleted_conversation_tests: PageTest[] = [
  {
    name: "deleted conversations: one deleted elsewhere leaves the list and the open one as it is; the open one deleted elsewhere gives way to a new chat that says so",
    async run(ctx) {
      const { page, sim } = ctx;
      const id = await one_finished_turn(ctx);
      const title = await header_title(page).innerText();
      const other = await daemon(sim, "POST", "/tasks", { prompt: "Plan the trip" });
      const rows = block(page, "qeld-sim");
      await rows.locator(`[data-session="${other.sessionId}"]`).waitFor();

      await daemon(sim, "DELETE", `/sessions/${other.sessionId}`);
      await rows.locator(`[data-session="${other.sessionId}"]`).waitFor({ state: "detached" });
      expect_equal(await header_title(page).innerText(), title, "the open conversation");
      expect_equal(await turns(page).count(), 1, "its turns");
      expect_equal(await gone_words(page).count(), 0, "no words for another conversation");

      await daemon(sim, "DELETE", `/sessions/${id}`);
      await page.getByText(NEW_CHAT).waitFor();
      await gone_words(page).waitFor();
      expect_equal(await gone_words(page).allInnerTexts(), [`"${title}" is no longer on qeld-sim.`], "the words, once");
      await rows.locator(`[data-session="${id}"]`).waitFor({ state: "detached" });
    },
  },
  {
    name: "deleted conversations: the open one deleted from this window gives way to a new chat without words, its event come before the answer",
    async run(ctx) {
      const { page, sim } = ctx;
      const id = await one_finished_turn(ctx);
      const row = block(page, "qeld-sim").locator(`[data-session="${id}"]`);
      const held = await hold_answer_in_page(page, `/sessions/${id}`);
      await row.click({ button: "right" });
      await page.getByRole("menuitem", { name: "Delete…" }).click();
      await page.getByRole("dialog", { name: "Delete conversation?" }).getByRole("button", { name: "Delete" }).click();
      await held.answered;
      // With the answer still held, only the daemon's event takes the row away.
      await row.waitFor({ state: "detached" });
      held.go();
      await page.getByText(NEW_CHAT).waitFor();
      expect_equal((await sim.control("conversations", "GET")).sessions.length, 0, "deleted on the daemon");
      expect_equal(await gone_words(page).count(), 0, "no words for a deletion made here");
    },
  },
];
