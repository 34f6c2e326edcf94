import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, type Ctx, type PageTest } from "../lib.ts";

// The transcript, the header and the Needs you view in the browser preview against the simulated
// daemon, paired through the add-computer dialog.

/** Pairs the preview with the simulated daemon and waits for its empty new chat. */
async function paired(ctx: Ctx): Promise<Page> {
  const { context, app, page, sim } = ctx;
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app });
  await page.goto(app + "/");
  await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
  const { link } = await sim.control("link");
  await page.evaluate((t) => navigator.clipboard.writeText(t), link);
  await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Pair", exact: true }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await page.getByText("What should an agent do on").waitFor();
  return page;
}

async function send(page: Page, text: string): Promise<void> {
  const box = page.getByRole("textbox", { name: "Task prompt" });
  await box.fill(text);
  await box.press("Enter");
}

const items = (page: Page) => page.locator("[data-item]");

export const transcript_tests: PageTest[] = [
  {
    name: "a reply streams in as Markdown with a highlighted code block, steps and a footer",
    async run(ctx) {
      const page = await paired(ctx);
      await ctx.sim.control("agent", "PUT", { stepMs: 60 });
      await send(page, "Write a python script that counts words");
      await page.locator('[data-item-type="user"]').getByText("Write a python script that counts words").waitFor();
      const block = page.locator(".code-block[data-language=python]");
      await block.waitFor({ timeout: 20_000 });
      await page.locator('[data-item-type="footer"]').waitFor({ timeout: 20_000 });
      await eventually(async () => expect_equal(await block.locator("code").getAttribute("data-highlighted"), "true", "highlighted"), "code highlighted");
      const colours = await block.locator(".shiki-token").evaluateAll((spans) => new Set(spans.map((s) => getComputedStyle(s).color)).size);
      expect_true(colours > 2, `several token colours (${colours})`);
      // The dark theme switches every token to its dark colour without highlighting again.
      const light = await block.locator(".shiki-token").first().evaluate((s) => getComputedStyle(s).color);
      await page.evaluate(() => document.documentElement.classList.add("dark"));
      const dark = await block.locator(".shiki-token").first().evaluate((s) => getComputedStyle(s).color);
      expect_true(light !== dark, `dark colour differs (${light} vs ${dark})`);
      expect_true((await page.locator(".prose-qel").count()) > 0, "markdown container");
      const footer = await page.locator('[data-item-type="footer"]').innerText();
      expect_true(/tokens/.test(footer), `footer shows usage: ${footer}`);
      expect_equal(ctx.problems, [], "page errors");
    },
  },
  {
    name: "an approval is answered in place and the turn goes on",
    async run(ctx) {
      const page = await paired(ctx);
      await ctx.sim.control("agent", "PUT", { stepMs: 40 });
      await send(page, "Clean the build, ask for approval first");
      const card = page.getByRole("region", { name: "The agent is waiting for you" });
      await card.waitFor({ timeout: 20_000 });
      await page.locator('[data-turn-state="needs-you"]').waitFor();
      await card.getByRole("button", { name: "Reply…" }).click();
      await card.getByRole("textbox", { name: "Note for the agent" }).fill("  go ahead  ");
      await card.getByRole("button", { name: "Approve" }).click();
      await page.getByText("Approved · “go ahead”").waitFor({ timeout: 15_000 });
      await page.locator('[data-item-type="footer"]').waitFor({ timeout: 20_000 });
      const state = await ctx.sim.control("conversations", "GET");
      const question = state.questions.find((q: any) => q.kind === "approval");
      expect_equal([question.status, question.approved, question.answer], ["answered", true, "go ahead"], "daemon's question");
    },
  },
];
