import type { Page } from "playwright-core";
import { as_desktop_app, eventually, expect_equal, expect_true, seed_app_state, type PageTest } from "../lib.ts";
import { focus_window, one_finished_turn, prompt, turns } from "./conversation-sync.ts";
import { hold_in_page } from "./reachability.ts";
import { block, computers, daemon, open_app, pair, with_second } from "./sidebar.ts";

// A computer that cannot be reached keeps what it showed: the conversations it listed last stay
// beside its saved copies, the one asked for opens (and no other), Needs you keeps counting what
// waits there, and a prompt asked for it waits in the composer. Its return brings back, without a
// click, what failed only because it could not be reached.

/** Health is read again after 2, 4, 8, then every 12 s while the computer does not answer. */
const RETURN_MS = 45_000;
/** A cut stream or a failed request shows the computer offline well before Health's own poll. */
const FOUND_MS = 20_000;

const needs_you = (page: Page) => page.locator("[data-needs-you-entry]");
const header_title = (page: Page) => page.locator("[data-chat-header] h1");
const send_button = (page: Page) => page.getByRole("button", { name: "Send" });
const main_alert = (page: Page) => page.getByRole("main").getByRole("alert");

async function counted(page: Page, n: number, what: string): Promise<void> {
  await eventually(async () => expect_equal(await needs_you(page).innerText(), n > 0 ? `Needs you\n${n}` : "Needs you", "sidebar entry"), what);
}

/** What this device saved of Studio in an earlier run: two conversations with a waiting question, and one Studio no longer has. */
const STUDIO_COPIES = [
  { id: "saved-1", title: "Saved deploy", runner: "claude", status: "running", activeTaskId: "saved-1-t1", waiting: true, updatedAt: "2026-01-03T10:00:00.000Z" },
  { id: "saved-2", title: "Saved cleanup", runner: "claude", status: "running", activeTaskId: "saved-2-t1", waiting: true, updatedAt: "2026-01-02T10:00:00.000Z" },
  { id: "saved-3", title: "Saved gone notes", runner: "claude", status: "succeeded", updatedAt: "2026-01-01T10:00:00.000Z" },
];

export const offline_list_tests: PageTest[] = [
  ...(
    [
      ["cannot be reached shows the conversations saved of it, in the sidebar, Needs you and the palette", true],
      ["answers shows its own list, without copies of conversations it no longer has", false],
    ] as const
  ).map(([what, away]): PageTest => ({
    name: `offline lists: after a start, an unselected computer that ${what}`,
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, app, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 20 });
      await daemon(sim, "POST", "/tasks", { prompt: "Delete the build folder, ask for approval" });
      await with_second(async (studio) => {
        const live = await studio.control("seed", "POST", { turns: 1, title: "Studio live notes" });
        if (away) await studio.control("away", "PUT", { away: true });
        const tokens = JSON.stringify({ "a1.token": sim.token, "b1.token": studio.token });
        const copies = JSON.stringify(STUDIO_COPIES.map((s) => JSON.stringify(s)));
        await as_desktop_app(
          page,
          sim.token,
          `secret_get: (a) => (${tokens})[a.account] ?? null, history_list: (a) => (a.machine === "m2" ? ${copies} : [])`,
        );
        await seed_app_state(page, {
          machines: [
            { id: "m1", name: "qeld-sim", addresses: [{ id: "a1", url: sim.url }] },
            { id: "m2", name: "Studio", addresses: [{ id: "b1", url: studio.url }] },
          ],
          activeMachineId: "m1",
          collapsed: { m2: false },
        });
        await page.goto(app + "/");
        const rows = block(page, "Studio").locator("[data-session]");
        const expected = away ? STUDIO_COPIES.map((s) => s.id) : [live.id];
        await eventually(async () => {
          const ids = await rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-session")));
          expect_equal(ids, expected, "Studio's rows");
        }, "Studio's conversations shown");
        await counted(page, away ? 3 : 1, "what waits counted");
        await page.keyboard.press("Control+k");
        const palette = page.getByRole("dialog", { name: "Search or ask an agent" });
        await palette.getByRole("textbox", { name: "Search or ask an agent" }).fill(away ? "Saved" : "notes");
        await eventually(async () => {
          const texts = await palette.getByRole("option").allInnerTexts();
          const studio_titles = [...(away ? STUDIO_COPIES.map((s) => s.title) : ["Studio live notes"])];
          for (const title of studio_titles) expect_true(texts.some((t) => t.includes(title) && t.includes("Studio")), `${title} in the palette: ${texts}`);
          expect_equal(texts.filter((t) => t.includes("Saved gone notes")).length, away ? 1 : 0, "the saved copy Studio no longer has");
        }, "the palette's conversations");
      });
    },
  })),
  {
    name: "offline lists: a conversation of an unreachable computer without a saved copy opens as itself, its list and Needs you stay, and it loads when the computer answers",
    timeoutMs: 150_000,
    async run(ctx) {
      const page = await open_app(ctx);
      const home = await ctx.sim.control("seed", "POST", { turns: 1, title: "Home notes" });
      await pair(page, ctx.sim);
      await with_second(async (studio) => {
        // Studio's one conversation opens when it is paired, and so is saved on this device.
        await studio.control("seed", "POST", { turns: 1, title: "Saved notes" });
        await pair(page, studio);
        await header_title(page).filter({ hasText: "Saved notes" }).waitFor();
        await turns(page).first().waitFor();
        await block(page, "qeld-sim").locator(`[data-session="${home.id}"] button`).first().click();
        await header_title(page).filter({ hasText: "Home notes" }).waitFor();

        // Two questions on Studio while another computer is selected: neither conversation is saved here.
        await studio.control("agent", "PUT", { stepMs: 20 });
        const asked = await daemon(studio, "POST", "/tasks", { prompt: "Delete the build folder, ask for approval" });
        const other = await daemon(studio, "POST", "/tasks", { prompt: "Empty the trash, ask for approval" });
        await counted(page, 2, "both questions counted");
        const titles = (await studio.control("conversations", "GET")).sessions as { id: string; title: string }[];
        const title = titles.find((s) => s.id === asked.sessionId)!.title;

        await studio.control("away", "PUT", { away: true });
        await block(page, "Studio").locator('[data-computer-state="offline"]').waitFor({ timeout: FOUND_MS });
        await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /Needs you/ }).click();
        const asked_card = page.locator(`article[data-waiting$="/${asked.sessionId}"]`);
        await asked_card.getByText(/^Studio is not reachable\./).first().waitFor();
        await asked_card.getByRole("button", { name: "Open conversation" }).click();

        // That conversation, said to have no saved copy, never the saved one in its place.
        await header_title(page).filter({ hasText: title }).waitFor();
        await main_alert(page).filter({ hasText: "The computer is unreachable, and this conversation isn't saved on this device." }).waitFor();
        expect_equal(await header_title(page).innerText(), title, "the conversation shown");
        await counted(page, 2, "both still counted with Studio selected");
        const rows = block(page, "Studio");
        if ((await rows.locator("button[aria-expanded]").first().getAttribute("aria-expanded")) === "false") {
          await rows.locator("button[aria-expanded]").first().click();
        }
        for (const id of [asked.sessionId, other.sessionId]) await rows.locator(`[data-session="${id}"]`).waitFor();

        // Back on the other computer, what waits on Studio is still counted; its row opens it again.
        await block(page, "qeld-sim").locator(`[data-session="${home.id}"] button`).first().click();
        await header_title(page).filter({ hasText: "Home notes" }).waitFor();
        await counted(page, 2, "both still counted back on qeld-sim");
        await page.waitForTimeout(500);
        await counted(page, 2, "and they stay counted");
        if ((await rows.locator("button[aria-expanded]").first().getAttribute("aria-expanded")) === "false") {
          await rows.locator("button[aria-expanded]").first().click();
        }
        await rows.locator(`[data-session="${other.sessionId}"] button`).first().click();
        const other_title = titles.find((s) => s.id === other.sessionId)!.title;
        await header_title(page).filter({ hasText: other_title }).waitFor();
        await main_alert(page).filter({ hasText: "isn't saved on this device" }).waitFor();

        // Its return loads the conversation asked for, where the window stayed.
        await studio.control("away", "PUT", { away: false });
        await turns(page).first().waitFor({ timeout: RETURN_MS });
        expect_equal(await header_title(page).innerText(), other_title, "the conversation shown after the return");
        expect_equal(await main_alert(page).filter({ hasText: "isn't saved" }).count(), 0, "the words gone");
        await counted(page, 2, "both counted after the return");
      });
    },
  },
  {
    name: "offline lists: a computer selected while unreachable, with nothing saved nor listed, says so and is read without a click once it answers",
    timeoutMs: 150_000,
    async run(ctx) {
      const page = await open_app(ctx);
      const home = await ctx.sim.control("seed", "POST", { turns: 1, title: "Home notes" });
      await pair(page, ctx.sim);
      await with_second(async (studio) => {
        // Studio has no conversation: nothing of it is saved here, and its list is empty.
        await pair(page, studio);
        await page.getByText("What should an agent do on Studio?").waitFor();
        await block(page, "qeld-sim").locator(`[data-session="${home.id}"] button`).first().click();
        await header_title(page).filter({ hasText: "Home notes" }).waitFor();
        await studio.control("away", "PUT", { away: true });
        await block(page, "Studio").locator('[data-computer-state="offline"]').waitFor({ timeout: FOUND_MS });
        await block(page, "Studio").locator("button[aria-expanded]").first().hover();
        await computers(page).getByRole("button", { name: "New chat on Studio" }).click();
        await page.locator("[data-empty-error]").filter({ hasText: "Studio is not reachable." }).waitFor();
        await studio.control("away", "PUT", { away: false });
        await page.getByText("What should an agent do on Studio?").waitFor({ timeout: RETURN_MS });
        expect_equal(await page.locator("[data-empty-error]").count(), 0, "the error gone");
      });
    },
  },
  {
    name: "offline lists: an Ask from the palette on an unreachable computer waits in the new chat's composer with the words, and goes when the user sends it once the computer is back",
    timeoutMs: 120_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await one_finished_turn(ctx);
      await sim.control("away", "PUT", { away: true });
      await block(page, "qeld-sim").locator('[data-computer-state="offline"]').waitFor({ timeout: FOUND_MS });
      await page.keyboard.press("Control+k");
      const palette = page.getByRole("dialog", { name: "Search or ask an agent" });
      await palette.getByRole("textbox", { name: "Search or ask an agent" }).fill("check the disk");
      await palette.getByRole("option", { name: "Ask Claude Code: check the disk" }).waitFor();
      await palette.getByRole("textbox", { name: "Search or ask an agent" }).press("Enter");
      await palette.waitFor({ state: "detached" });
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      await main_alert(page).filter({ hasText: /^qeld-sim is not reachable\. Your message was not sent\.$/ }).waitFor();
      await eventually(async () => expect_equal(await prompt(page).inputValue(), "check the disk", "the prompt in the composer"), "the prompt kept");
      expect_true(await send_button(page).isDisabled(), "Send held while offline");
      // The words stay as the draft changes: Send is held for a reason still shown.
      await prompt(page).press("End");
      await prompt(page).pressSequentially(" now");
      await page.waitForTimeout(300);
      expect_equal(await main_alert(page).count(), 1, "the words kept while the draft changes");

      await sim.control("away", "PUT", { away: false });
      await main_alert(page).waitFor({ state: "detached", timeout: RETURN_MS });
      await eventually(async () => expect_true(await send_button(page).isEnabled(), "Send enabled"), "sending possible again");
      expect_equal((await sim.control("conversations", "GET")).tasks.length, 1, "nothing sent by itself");
      await send_button(page).click();
      await turns(page).first().locator('[data-role="user"]').getByText("check the disk now").waitFor();
      const all = await sim.control("conversations", "GET");
      expect_equal(all.sessions.length, 2, "a new conversation");
    },
  },
  {
    name: "offline lists: an Ask from the palette whose message leaves as its computer goes fails in words with the prompt kept in the new chat's composer",
    timeoutMs: 120_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await one_finished_turn(ctx);
      // Health still sees the computer: the message is tried, and its computer goes on the way.
      const request = await hold_in_page(page, "POST", "/tasks");
      await page.keyboard.press("Control+k");
      const palette = page.getByRole("dialog", { name: "Search or ask an agent" });
      await palette.getByRole("textbox", { name: "Search or ask an agent" }).fill("check the disk");
      await palette.getByRole("option", { name: "Ask Claude Code: check the disk" }).waitFor();
      await palette.getByRole("textbox", { name: "Search or ask an agent" }).press("Enter");
      await request.sent;
      await sim.control("away", "PUT", { away: true });
      await request.go();
      await main_alert(page).filter({ hasText: /^qeld-sim is not reachable\. Your message was not sent\.$/ }).waitFor();
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      expect_equal(await prompt(page).inputValue(), "check the disk", "the prompt in the composer");

      await sim.control("away", "PUT", { away: false });
      await main_alert(page).waitFor({ state: "detached", timeout: RETURN_MS });
      await eventually(async () => expect_true(await send_button(page).isEnabled(), "Send enabled"), "sending possible again");
      await send_button(page).click();
      await turns(page).first().locator('[data-role="user"]').getByText("check the disk").waitFor();
    },
  },
  {
    name: "offline lists: a message sent from a new chat as its computer goes fails in words, and the computer's return takes the error back with the draft kept",
    timeoutMs: 120_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await one_finished_turn(ctx);
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      await prompt(page).fill("And one about snow");
      const request = await hold_in_page(page, "POST", "/tasks");
      await prompt(page).press("Enter");
      await request.sent;
      await sim.control("away", "PUT", { away: true });
      await request.go();
      await main_alert(page).filter({ hasText: /^qeld-sim is not reachable\. Your message was not sent\.$/ }).waitFor();
      await block(page, "qeld-sim").locator('[data-computer-state="offline"]').waitFor({ timeout: FOUND_MS });
      await sim.control("away", "PUT", { away: false });
      await main_alert(page).waitFor({ state: "detached", timeout: RETURN_MS });
      expect_equal(await prompt(page).inputValue(), "And one about snow", "the draft");
      await eventually(async () => expect_true(await send_button(page).isEnabled(), "Send enabled"), "sending possible again");
      expect_equal((await sim.control("conversations", "GET")).tasks.length, 1, "turns on the daemon");
    },
  },
  {
    name: "offline lists: an open conversation its daemon no longer has gives way to a new chat that says so",
    async run(ctx) {
      const { page, sim } = ctx;
      const id = await one_finished_turn(ctx);
      const title = await header_title(page).innerText();
      await sim.control("forget", "POST", { id });
      await focus_window(page);
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      expect_equal(await page.getByRole("main").getByRole("status").filter({ hasText: "is no longer on" }).innerText(), `"${title}" is no longer on qeld-sim.`, "the words");
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
      await page.locator("[data-gone]").waitFor({ state: "detached" });
    },
  },
];
