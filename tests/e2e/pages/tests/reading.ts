import type { Page, Route } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, type Ctx, type PageTest } from "../lib.ts";
import { computers } from "./sidebar.ts";

// What the transcript makes of what the daemon sends: a steer message inside a turn, Markdown
// with nested code fences and images, records of an unexpected shape, and the errors of a new chat.

const prompt = (page: Page) => page.getByRole("textbox", { name: "Task prompt" });
const log = (page: Page) => page.getByRole("log", { name: "Conversation" });

/** Pairs, then opens a conversation seeded with `options`; answers its id and its screenshot's artifact. */
async function open_seeded(ctx: Ctx, options: Record<string, unknown>): Promise<{ page: Page; id: string; artifact: string }> {
  const seed = await ctx.sim.control("seed", "POST", { turns: 1, title: "Seeded reading", ...options });
  await pair_in_preview(ctx.context, ctx.page, ctx.app, ctx.sim);
  await computers(ctx.page).getByRole("button", { name: /Seeded reading/ }).click();
  await ctx.page.locator(`[data-item="${seed.id}-t1:footer"]`).waitFor({ timeout: 15_000 });
  return { page: ctx.page, ...seed };
}

/** Pairs through a link with the computer's conversation list failing: the full-page error shows. */
async function pair_into_list_error({ page, sim, context, app }: Ctx): Promise<void> {
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app });
  await page.goto(app + "/");
  await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
  const { link } = await sim.control("link");
  await page.evaluate((t) => navigator.clipboard.writeText(t), link);
  await computers(page).getByRole("button", { name: "Add a computer" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Pair", exact: true }).click();
  await log(page).getByRole("alert").getByText("Update qeld on this computer to support conversations.").waitFor({ timeout: 15_000 });
}

export const reading_tests: PageTest[] = [
  {
    name: "a message added to a running turn shows as the user's own, without the turn's attachments again",
    async run(ctx) {
      const { page, id } = await open_seeded(ctx, { steer: "Also check the tests", attach: true });
      const users = log(page).locator('[data-item-type="user"]');
      await eventually(async () => expect_equal(await users.count(), 2, "user items"), "both user messages");
      expect_equal(await users.nth(0).getAttribute("data-item"), `${id}-t1-u`, "the turn's own message first");
      await users.nth(0).getByRole("img", { name: "Attachment" }).first().waitFor();
      expect_equal(await users.nth(1).innerText(), "Also check the tests", "the added message's text");
      expect_equal(await users.nth(1).getByRole("img", { name: "Attachment" }).count(), 0, "no attachments under the added message");
      expect_equal(ctx.problems, [], "page errors");
    },
  },
  {
    name: "Markdown keeps a fence inside a longer one as code; a remote image is a link and never fetched, an artifact loads with the token; inside a link neither they nor a footnote reference make a link of their own",
    async run(ctx) {
      const remote: string[] = [];
      ctx.page.on("request", (request) => {
        if (request.url().includes("remote.example")) remote.push(request.url());
      });
      const reply = [
        "Here is the README:",
        "",
        "````markdown",
        "# Tool",
        "",
        "```python",
        "print(1)",
        "```",
        "",
        "End of the readme.",
        "````",
        "",
        "After the block.",
        "",
        "![tracking pixel](https://remote.example/pixel.png?d=secret)",
        "",
        `![the screen](${ctx.sim.url}/artifacts/{artifact})`,
        "",
        "[![build](https://remote.example/badge.svg)](https://ci.example/run)",
        "",
        `[![the screen again](${ctx.sim.url}/artifacts/{artifact})](https://ci.example/shot)`,
        "",
        "See [the run's log[^1]](https://ci.example/log).",
        "",
        "[^1]: Kept for a week.",
      ].join("\n");
      const { page } = await open_seeded(ctx, { reply });
      const prose = log(page).locator('[data-role="assistant"] .prose-qel');
      const blocks = prose.locator(".code-block");
      await blocks.first().waitFor();
      expect_equal(await blocks.count(), 1, "one code block");
      expect_equal(await blocks.first().getAttribute("data-language"), "markdown", "its language");
      const code = await blocks.first().locator("code").innerText();
      expect_true(code.includes("```python\nprint(1)\n```") && code.includes("End of the readme."), `the inner fence is code: ${code}`);
      expect_equal(await prose.getByText("After the block.").evaluate((el) => el.tagName), "P", "the text after the block");
      const link = prose.getByRole("link", { name: "tracking pixel" });
      expect_equal(await link.getAttribute("href"), "https://remote.example/pixel.png?d=secret", "the link's address");
      expect_equal([await link.getAttribute("target"), await link.getAttribute("rel")], ["_blank", "noreferrer noopener"], "opens outside, no referrer");
      const screen = prose.getByRole("img", { name: "the screen", exact: true });
      await eventually(async () => expect_true(await screen.evaluate((el) => el instanceof HTMLImageElement && el.complete && el.naturalWidth > 0), "decoded"), "artifact shown");
      // A badge inside a link is its alternative text there: the click opens the run, not the badge.
      const badge = prose.getByRole("link", { name: "build" });
      expect_equal(await badge.getAttribute("href"), "https://ci.example/run", "the linked badge's address");
      const linked = prose.getByRole("img", { name: "the screen again" });
      await eventually(async () => expect_true(await linked.evaluate((el) => el instanceof HTMLImageElement && el.complete && el.naturalWidth > 0), "decoded"), "linked artifact shown");
      expect_equal(await linked.evaluate((el) => el.closest("a")?.getAttribute("href")), "https://ci.example/shot", "the linked artifact's link");
      // A footnote reference inside a link is its number there.
      expect_equal(await prose.getByRole("link", { name: "the run's log1" }).getAttribute("href"), "https://ci.example/log", "the link holding a footnote reference");
      expect_equal(await prose.locator("a a").count(), 0, "links inside links");
      expect_equal(await prose.locator("img").count(), 2, "only the artifacts are images");
      expect_equal(remote, [], "requests to the remote address");
    },
  },
  {
    name: "a turn whose records have fields of an unexpected type still shows, with those fields empty",
    async run(ctx) {
      const { page, id } = await open_seeded(ctx, { malformed: true });
      const card = page.getByRole("region", { name: "The agent is waiting for you" });
      await card.getByText("Which one?").waitFor();
      // Options given as text are no options: the card asks for a typed answer.
      await card.getByRole("textbox", { name: "Type your answer" }).waitFor();
      await log(page).locator(`[data-item="${id}-t1:m1"]`).waitFor();
      expect_equal(await log(page).locator(`[data-item="${id}-t1-u"]`).getByRole("img", { name: "Attachment" }).count(), 0, "attachments given as text");
      expect_equal(await page.locator("[data-view-error]").count(), 0, "no view failed");
      expect_equal(ctx.problems, [], "page errors");
    },
  },
  {
    name: "a conversation that cannot be drawn shows a short error with a way back, and the rest of the window stays",
    async run(ctx) {
      // Every field of a daemon record is read defensively, so no record is known to break the view:
      // the page's own ResizeObserver fails instead while the switch is on, as the view's first
      // layout of an opened conversation would with a record nobody foresaw.
      const good = (await ctx.sim.control("seed", "POST", { turns: 1, title: "Drawn fine" })).id;
      await ctx.sim.control("seed", "POST", { turns: 1, title: "Seeded reading" });
      const page = ctx.page;
      await page.addInitScript(() => {
        const Real = window.ResizeObserver;
        const flags = window as unknown as { breakDrawing?: boolean };
        window.ResizeObserver = class extends Real {
          observe(target: Element, options?: ResizeObserverOptions): void {
            if (flags.breakDrawing && target.closest('[role="log"]')) throw new Error("This conversation could not be drawn.");
            super.observe(target, options);
          }
        };
      });
      await pair_in_preview(ctx.context, page, ctx.app, ctx.sim);
      // From a new chat, so that the view lays out an opened conversation afresh.
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      await page.evaluate(() => ((window as unknown as { breakDrawing?: boolean }).breakDrawing = true));
      await computers(page).getByRole("button", { name: /Seeded reading/ }).click();
      const failed = page.locator("[data-view-error]");
      await failed.getByText("Couldn't show this conversation").waitFor({ timeout: 15_000 });
      await failed.getByText("This conversation could not be drawn.").waitFor();
      // The sidebar and the composer are still there.
      await prompt(page).waitFor();
      await page.evaluate(() => ((window as unknown as { breakDrawing?: boolean }).breakDrawing = false));
      await failed.getByRole("button", { name: "New chat" }).click();
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      await computers(page).getByRole("button", { name: /Drawn fine/ }).click();
      await page.locator(`[data-item="${good}-t1:footer"]`).waitFor({ timeout: 15_000 });
      expect_equal(await failed.count(), 0, "no view failed");
    },
  },
  {
    name: "a send that fails in a new chat shows the daemon's error in the empty state; a changed draft can be sent again",
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 0 });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      await sim.control("respond", "POST", { path: "/tasks", status: 503, body: { error: "No runner can start now." } });
      await prompt(page).fill("Check the disk");
      await prompt(page).press("Enter");
      const alert = log(page).getByRole("alert");
      await alert.getByText("No runner can start now.").waitFor();
      // The suggestions stay, and the draft is kept for another try.
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      expect_equal(await prompt(page).inputValue(), "Check the disk", "the draft");
      const send = page.getByRole("button", { name: "Send" });
      expect_true(await send.isDisabled(), "Send waits while the error stands");
      // Changing the draft is the next try: the error goes, and the draft is sent.
      await prompt(page).press("End");
      await prompt(page).pressSequentially(" again");
      await eventually(async () => expect_true(await send.isEnabled(), "Send enabled"), "the draft can be sent");
      expect_equal(await alert.count(), 0, "the error is gone");
      await prompt(page).press("Enter");
      await log(page).locator('article[data-status="succeeded"]').waitFor({ timeout: 30_000 });
      const all = await sim.control("conversations", "GET");
      expect_equal(all.tasks.map((t: { prompt: string }) => t.prompt), ["Check the disk again"], "the turn sent");
      expect_equal(await prompt(page).inputValue(), "", "the draft after sending");
    },
  },
  {
    name: "a send that fails in a new chat: Retry beside the error, reached from the keyboard, lets the unchanged draft be sent",
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 0 });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      await sim.control("respond", "POST", { path: "/tasks", status: 503, body: { error: "No runner can start now." } });
      await prompt(page).fill("Check the disk");
      await prompt(page).press("Enter");
      const alert = log(page).getByRole("alert");
      await alert.getByText("No runner can start now.").waitFor();
      const send = page.getByRole("button", { name: "Send" });
      expect_true(await send.isDisabled(), "Send waits while the error stands");
      // The list Retry asks for waits until the test lets it go.
      const held: Route[] = [];
      await page.route(
        (url) => url.origin === sim.url && url.pathname === "/sessions",
        (route) => (route.request().method() === "GET" ? void held.push(route) : route.continue()),
      );
      const retry = log(page).getByRole("button", { name: "Retry" });
      const focused = () => page.evaluate(() => document.activeElement?.textContent ?? "");
      for (let i = 0; i < 10 && (await focused()) !== "Retry"; i++) await page.keyboard.press("Shift+Tab");
      expect_equal(await focused(), "Retry", "Retry reached with Tab");
      await page.keyboard.press("Enter");
      await eventually(async () => expect_equal(held.length, 1, "lists held"), "the list asked for again");
      expect_true(await retry.isDisabled(), "Retry disabled while the list loads");
      expect_equal(await retry.locator(".animate-spin").count(), 1, "a spinner in Retry");
      await page.unroute((url) => url.origin === sim.url && url.pathname === "/sessions");
      await held[0].continue();
      await alert.waitFor({ state: "detached" });
      expect_equal(await prompt(page).inputValue(), "Check the disk", "the draft, unchanged");
      await eventually(async () => expect_true(await send.isEnabled(), "Send enabled"), "the draft can be sent");
      const on_prompt = () => prompt(page).evaluate((e) => e === document.activeElement);
      expect_true(await on_prompt(), "the focus back on the draft once Retry has gone");
      await page.keyboard.press("Enter");
      await log(page).locator('article[data-status="succeeded"]').waitFor({ timeout: 30_000 });
      const all = await sim.control("conversations", "GET");
      expect_equal(all.tasks.map((t: { prompt: string }) => t.prompt), ["Check the disk"], "the turn sent");
    },
  },
  ...[true, false].map(
    (history): PageTest => ({
      name: `a send that fails in an open conversation ${history ? "with" : "without"} saved copies: Retry beside the error syncs it again, and the draft is sent`,
      async run(ctx) {
        const { sim } = ctx;
        await sim.control("agent", "PUT", { stepMs: 0 });
        await sim.control("features", "PUT", { sessionHistory: history });
        const { page, id } = await open_seeded(ctx, {});
        await sim.control("respond", "POST", { path: "/tasks", status: 503, body: { error: "No runner can start now." } });
        await prompt(page).fill("Check the disk");
        await prompt(page).press("Enter");
        const alert = log(page).getByRole("alert");
        await alert.getByText("No runner can start now.").waitFor();
        const send = page.getByRole("button", { name: "Send" });
        expect_true(await send.isDisabled(), "Send waits while the error stands");
        await log(page).getByRole("button", { name: "Retry" }).click();
        await alert.waitFor({ state: "detached" });
        await eventually(async () => expect_true(await send.isEnabled(), "Send enabled"), "the draft can be sent");
        expect_equal(await prompt(page).inputValue(), "Check the disk", "the draft, unchanged");
        expect_true(await prompt(page).evaluate((e) => e === document.activeElement), "the focus on the draft once Retry has gone");
        await page.keyboard.press("Enter");
        await eventually(async () => expect_equal(await log(page).locator('article[data-status="succeeded"]').count(), 2, "ended turns"), "the turn sent", 30_000);
        const all = await sim.control("conversations", "GET");
        const sent = all.tasks.filter((t: { sessionId: string }) => t.sessionId === id).map((t: { prompt: string }) => t.prompt);
        expect_equal(sent.at(-1), "Check the disk", "the turn sent in the open conversation");
      },
    }),
  ),
  {
    name: "a computer whose qeld knows no conversations says to update it; Retry reads the list again, once while it waits",
    async run(ctx) {
      const { page, sim, context, app } = ctx;
      await sim.control("respond", "POST", { path: "/sessions", status: 404, body: { error: "not found" } });
      // The first list (the one that fails) goes through; later ones wait until the test lets them.
      let asked = 0;
      const held: Route[] = [];
      await page.route(
        (url) => url.origin === sim.url && url.pathname === "/sessions",
        (route) => {
          if (route.request().method() !== "GET") return route.continue();
          asked += 1;
          if (asked === 1) return route.continue();
          held.push(route);
        },
      );
      await pair_into_list_error(ctx);
      expect_equal(await page.getByText("What should an agent do on qeld-sim?").count(), 0, "no suggestions without a composer");
      expect_equal(await prompt(page).count(), 0, "no composer");
      const retry = log(page).getByRole("button", { name: "Retry" });
      await retry.click();
      await eventually(async () => expect_equal(held.length, 1, "lists held"), "the list asked for again");
      // While it runs, Retry shows it and cannot be pressed again.
      expect_true(await retry.isDisabled(), "Retry disabled while the list loads");
      expect_equal(await retry.locator(".animate-spin").count(), 1, "a spinner in Retry");
      await retry.click({ force: true });
      await held[0].continue();
      await prompt(page).waitFor();
      expect_equal(asked, 2, "lists asked for");
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      expect_equal(await log(page).getByRole("alert").count(), 0, "the error is gone");
    },
  },
  {
    name: "the full-page error's Retry pressed from the keyboard keeps the focus while it runs, ignores Enter meanwhile, and can be pressed again",
    async run(ctx) {
      const { page, sim, context, app } = ctx;
      // The list fails on binding and once more on the first Retry.
      await sim.control("respond", "POST", { path: "/sessions", status: 404, body: { error: "not found" }, times: 2 });
      let asked = 0;
      const held: Route[] = [];
      const lists = (url: URL) => url.origin === sim.url && url.pathname === "/sessions";
      await page.route(lists, (route) => {
        if (route.request().method() !== "GET") return route.continue();
        asked += 1;
        if (asked === 2) return void held.push(route);
        return route.continue();
      });
      await pair_into_list_error(ctx);
      const retry = log(page).getByRole("button", { name: "Retry" });
      const on_retry = () => retry.evaluate((e) => e === document.activeElement);
      for (let i = 0; i < 20 && !(await on_retry()); i++) await page.keyboard.press("Tab");
      expect_true(await on_retry(), "Retry reached with Tab");

      await page.keyboard.press("Enter");
      await eventually(async () => expect_equal(held.length, 1, "lists held"), "the list asked for again");
      expect_true(await on_retry(), "the focus stays on Retry while it runs");
      expect_equal(await retry.getAttribute("aria-disabled"), "true", "Retry unavailable while the list loads");
      expect_equal(await retry.locator(".animate-spin").count(), 1, "a spinner in Retry");
      await page.keyboard.press("Enter");
      await page.keyboard.press("Space");
      expect_equal(asked, 2, "lists asked for while Retry runs");

      // It fails again: the error stays, with Retry ready under the focus.
      await held[0].continue();
      await eventually(async () => expect_equal(await retry.getAttribute("aria-disabled"), null, "Retry available"), "the list answered");
      await log(page).getByRole("alert").getByText("Update qeld on this computer to support conversations.").waitFor();
      expect_true(await on_retry(), "the focus still on Retry once it has run");
      await page.keyboard.press("Enter");
      await prompt(page).waitFor();
      expect_equal(asked, 3, "lists asked for");
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
    },
  },
  ...["1", "é"].map(
    (label): PageTest => ({
      name: `a footnote labelled ${JSON.stringify(label)} and its way back each reach their place in the reply`,
      async run(ctx) {
        const reply = [`A claim[^${label}] here.`, "", `[^${label}]: The source.`].join("\n");
        const { page } = await open_seeded(ctx, { reply });
        await page.evaluate(() => {
          (window as unknown as { reached: string[] }).reached = [];
          Element.prototype.scrollIntoView = function () {
            (window as unknown as { reached: string[] }).reached.push(this.tagName.toLowerCase() + "#" + this.id);
          };
        });
        const prose = log(page).locator('[data-role="assistant"] .prose-qel');
        await prose.locator("sup a").first().click();
        await prose.getByRole("link", { name: "↩" }).click();
        const reached = await page.evaluate(() => (window as unknown as { reached: string[] }).reached);
        expect_equal(reached.length, 2, `places reached (${JSON.stringify(reached)})`);
        expect_true(reached[0].startsWith("li#") && reached[1].startsWith("a#"), `the footnote, then the reference (${JSON.stringify(reached)})`);
      },
    }),
  ),
];
