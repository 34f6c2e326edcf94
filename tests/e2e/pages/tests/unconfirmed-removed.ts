import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, type PageTest } from "../lib.ts";
import { prompt, turns } from "./conversation-sync.ts";
import { block, open_app, pair, with_second } from "./sidebar.ts";

// A message not confirmed belongs to the pairing it was sent through: a computer removed while
// another is selected takes it along, and paired again it starts without it.

const header_title = (page: Page) => page.locator("[data-chat-header] h1");
const conversation = (page: Page) => page.getByRole("log", { name: "Conversation" });
const WORDS = /^qeld-sim did not answer in time\. Your message is not confirmed yet\.$/;
/** The send's own time-out is 30 s; the words show soon after, plenty for a slow machine. */
const WORDS_MS = 60_000;

export const unconfirmed_removed_tests: PageTest[] = [
  {
    name: "unconfirmed: a computer removed while another is selected does not bring back its message not confirmed when it is paired again",
    timeoutMs: 180_000,
    async run(ctx) {
      const { sim } = ctx;
      const page = await open_app(ctx);
      await sim.control("seed", "POST", { turns: 1, title: "Home notes" });
      await pair(page, sim);
      await header_title(page).filter({ hasText: "Home notes" }).waitFor();
      await turns(page).first().waitFor();
      // The daemon never answers the POST: the send runs out of time and stays not confirmed.
      await sim.control("hold", "POST", { path: "/tasks", method: "POST" });
      await prompt(page).fill("And one about snow");
      await prompt(page).press("Enter");
      await conversation(page).getByRole("alert").filter({ hasText: WORDS }).waitFor({ timeout: WORDS_MS });

      await with_second(async (studio) => {
        await pair(page, studio);
        await page.getByText("What should an agent do on Studio?").waitFor();
        await page.keyboard.press("Control+Comma");
        const settings = page.getByRole("dialog", { name: "Settings" });
        await settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: /^qeld-sim/ }).click();
        await settings.getByRole("button", { name: "Remove…" }).click();
        await page.getByRole("dialog", { name: "Remove qeld-sim?" }).getByRole("button", { name: "Remove", exact: true }).click();
        await block(page, "qeld-sim").waitFor({ state: "detached" });
        await settings.getByRole("button", { name: "Close" }).click();
        await page.getByRole("dialog").waitFor({ state: "detached" });

        await pair(page, sim);
        await header_title(page).filter({ hasText: "Home notes" }).waitFor();
        await turns(page).first().waitFor();
        expect_equal(await conversation(page).getByRole("alert").count(), 0, "words in the conversation");
        await prompt(page).fill("Something new");
        await eventually(async () => expect_true(await page.getByRole("button", { name: "Send", exact: true }).isEnabled(), "Send enabled"), "sending possible");
      });
    },
  },
];
