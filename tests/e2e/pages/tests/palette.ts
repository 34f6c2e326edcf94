import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, type PageTest } from "../lib.ts";
import { computers, open_app, pair, with_second } from "./sidebar.ts";

// The command palette over every paired computer, its screen commands, and a mention named from
// the composer's mention list while the user goes on typing.

const palette = (page: Page) => page.getByRole("dialog", { name: "Search or ask an agent" });

async function open_palette(page: Page): Promise<void> {
  await page.keyboard.press("Control+KeyK");
  await palette(page).waitFor();
}

export const palette_tests: PageTest[] = [
  {
    name: "the palette lists the conversations of every computer and opens one on the computer that is not selected",
    async run(ctx) {
      const page = await open_app(ctx);
      await with_second(async (studio) => {
        const here = (await ctx.sim.control("seed", "POST", { turns: 1, title: "Plan the release" })).id;
        await studio.control("seed", "POST", { turns: 1, title: "Tidy the studio disk" });
        await pair(page, ctx.sim);
        await pair(page, studio);
        await computers(page).getByRole("region", { name: "Studio" }).getByRole("button", { name: /Tidy the studio disk/ }).waitFor();
        await open_palette(page);
        // The hint for choosing a computer reads like every other shortcut of the app.
        await palette(page).getByText("Ctrl+1–2", { exact: true }).waitFor();
        const options = palette(page).getByRole("option");
        await eventually(async () => {
          const texts = await options.allInnerTexts();
          expect_true(texts.some((t) => t.includes("Plan the release") && t.includes("qeld-sim")), `the other computer's conversation: ${texts}`);
          expect_true(texts.some((t) => t.includes("Tidy the studio disk") && t.includes("Studio")), `the selected computer's conversation: ${texts}`);
        }, "both computers' conversations");
        await palette(page).getByRole("textbox").fill("release");
        await palette(page).getByRole("option", { name: /Plan the release/ }).click();
        await palette(page).waitFor({ state: "detached" });
        await page.getByRole("banner").getByRole("heading", { name: "Plan the release" }).waitFor({ timeout: 15_000 });
        await page.locator(`[data-item="${here}-t1:footer"]`).waitFor();
      });
    },
  },
  {
    name: "the palette puts the screen to sleep while the live view is on, and offers it only then",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await open_palette(page);
      expect_equal(await palette(page).getByRole("option", { name: "Put the screen to sleep" }).count(), 0, "no sleep while asleep");
      await palette(page).getByRole("option", { name: "Wake the screen" }).click();
      const screen = page.getByRole("complementary", { name: "Side panel" }).getByRole("region", { name: /screen$/ });
      await screen.getByText(/^ Live/).waitFor({ timeout: 60_000 });
      await open_palette(page);
      await palette(page).getByRole("option", { name: "Put the screen to sleep" }).click();
      await screen.getByRole("button", { name: /Asleep/ }).waitFor();
      await eventually(async () => expect_equal((await sim.control("live", "GET")).sessions[0].deleted, true, "session deleted"), "the live session ended");
    },
  },
  {
    name: "a mention named from the mention list goes into the draft as it is then, keeping what was typed meanwhile",
    async run(ctx) {
      const { page, sim } = ctx;
      const id = (await sim.control("seed", "POST", { turns: 1, title: "Fix login page" })).id;
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      const box = page.getByRole("textbox", { name: "Task prompt" });
      await box.fill("");
      await box.pressSequentially("ask @fix");
      await page.getByRole("listbox", { name: "Mention an agent" }).getByRole("option", { name: /Fix login page/ }).waitFor();
      await box.press("Enter");
      await page.getByRole("dialog", { name: "Name this agent" }).getByText("Name it @fix-login-page").waitFor();
      // The daemon takes its time to give the handle; the user goes on typing.
      await sim.control("delay", "POST", { path: `/sessions/${id}`, ms: 1500 });
      await box.press("Enter");
      await box.pressSequentially(" please");
      await eventually(async () => {
        const session = (await sim.control("conversations", "GET")).sessions.find((s: any) => s.id === id);
        expect_equal(session.handle, "fix-login-page", "the handle");
      }, "handle given");
      await eventually(async () => expect_equal(await box.inputValue(), "ask @fix-login-page please", "the draft"), "mention in the draft");
    },
  },
  ...[
    { what: "after what they typed", typed: " ple", back: 0, draft: "ask @fix ple", rest: "ase" },
    { what: "inside what they typed", typed: " plse", back: 2, draft: "ask @fix plse", rest: "ea" },
  ].map(
    ({ what, typed, back, draft, rest }): PageTest => ({
      name: `keys typed once a handle named meanwhile is in the draft follow the caret ${what}`,
      async run(ctx) {
        const { page, sim } = ctx;
        const id = (await sim.control("seed", "POST", { turns: 1, title: "Fix login page" })).id;
        await pair_in_preview(ctx.context, page, ctx.app, sim);
        await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
        await page.getByText("What should an agent do on qeld-sim?").waitFor();
        const box = page.getByRole("textbox", { name: "Task prompt" });
        await box.fill("");
        await box.pressSequentially("ask @fix");
        await page.getByRole("listbox", { name: "Mention an agent" }).getByRole("option", { name: /Fix login page/ }).waitFor();
        await box.press("Enter");
        await page.getByRole("dialog", { name: "Name this agent" }).getByText("Name it @fix-login-page").waitFor();
        // The handle is held on the daemon while the user types part of a word after the name.
        await sim.control("hold", "POST", { path: `/sessions/${id}`, method: "PATCH" });
        await box.press("Enter");
        await eventually(async () => expect_equal((await sim.control("held", "GET")).length, 1, "requests held"), "the handle asked for");
        await box.pressSequentially(typed);
        for (let i = 0; i < back; i++) await box.press("ArrowLeft");
        expect_equal(await box.inputValue(), draft, "the draft while the handle is being given");
        await sim.control("release", "POST", { path: `/sessions/${id}` });
        const mentioned = draft.replace("@fix", "@fix-login-page");
        await eventually(async () => expect_equal(await box.inputValue(), mentioned, "the draft"), "the handle in the draft");
        // The rest of the word, typed once the handle is there, goes where the caret was in it.
        await box.pressSequentially(rest);
        const end = "ask @fix-login-page please";
        const at = end.length - back;
        expect_equal(
          await box.evaluate((el: HTMLTextAreaElement) => [el.value, el.selectionStart, el.selectionEnd]),
          [end, at, at],
          "the draft and its caret",
        );
      },
    }),
  ),
];
