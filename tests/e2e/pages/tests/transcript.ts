import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, type Ctx, type PageTest } from "../lib.ts";
import { daemon_post } from "./conversation-sync.ts";

// The transcript, the header and the Needs you view in the browser preview against the simulated
// daemon, paired through the add-computer dialog.

async function paired(ctx: Ctx): Promise<Page> {
  await pair_in_preview(ctx.context, ctx.page, ctx.app, ctx.sim);
  return ctx.page;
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
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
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

const scroller = (page: Page) => page.locator("[data-transcript]");
const gap_to_bottom = (page: Page) => scroller(page).evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);

export const transcript_scroll_tests: PageTest[] = [
  {
    name: "a long reply keeps the view at the bottom; scrolled up, it shows New activity instead",
    async run(ctx) {
      await ctx.page.setViewportSize({ width: 1100, height: 620 });
      // Earlier turns above make sure the new one starts below the fold.
      const { page } = await seeded(ctx, 3);
      await ctx.sim.control("agent", "PUT", { stepMs: 400 });
      await send(page, "Give me a plan: how to set up a python project");
      await page.locator("[data-transcript] article").nth(3).locator('[data-item-type="assistant"]').waitFor({ timeout: 20_000 });
      // While it streams and the reader stays, every change scrolls to the bottom.
      await page.waitForTimeout(500);
      const gap = await gap_to_bottom(page);
      expect_true(gap < 48, `stuck to the bottom while streaming (gap ${gap})`);
      const state = await ctx.sim.control("conversations", "GET");
      expect_true(state.tasks.some((t: any) => t.status === "running"), "the reply is still streaming");
      await scroller(page).evaluate((el) => (el.scrollTop = 0));
      const button = page.getByRole("button", { name: "New activity" });
      await button.waitFor({ timeout: 15_000 });
      expect_true((await gap_to_bottom(page)) > 48, "the reader's position is kept");
      await button.click();
      await button.waitFor({ state: "detached" });
      await eventually(async () => expect_true((await gap_to_bottom(page)) < 48, "at the bottom"), "scrolled down");
    },
  },
  {
    name: "New activity pressed from the keyboard leaves the focus in the composer, so the next Tab stays at the bottom",
    async run(ctx) {
      await ctx.page.setViewportSize({ width: 1100, height: 620 });
      const { page } = await seeded(ctx, 3);
      await ctx.sim.control("agent", "PUT", { stepMs: 400 });
      await send(page, "Give me a plan: how to set up a python project");
      await page.locator("[data-transcript] article").nth(3).locator('[data-item-type="assistant"]').waitFor({ timeout: 20_000 });
      await scroller(page).evaluate((el) => (el.scrollTop = 0));
      const button = page.getByRole("button", { name: "New activity" });
      await button.waitFor({ timeout: 15_000 });
      await button.focus();
      await page.keyboard.press("Enter");
      await button.waitFor({ state: "detached" });
      await eventually(async () => expect_true((await gap_to_bottom(page)) < 48, "at the bottom"), "scrolled down");
      const prompt = page.getByRole("textbox", { name: "Task prompt" });
      await eventually(async () => expect_true(await prompt.evaluate((el) => el === document.activeElement), "the composer has the focus"), "focus moved");
      await page.keyboard.press("Tab");
      const focused = await page.evaluate(() => ({ inTranscript: !!document.activeElement?.closest("[data-transcript]"), body: document.activeElement === document.body }));
      expect_equal(focused, { inTranscript: false, body: false }, "where the next Tab went");
      expect_true((await gap_to_bottom(page)) < 48, "still at the bottom after Tab");
    },
  },
  {
    name: "Needs you answers with A, but A typed into a field is only a letter",
    async run(ctx) {
      const page = await paired(ctx);
      await ctx.sim.control("agent", "PUT", { stepMs: 30 });
      await send(page, "Delete the build folder, ask for approval");
      await page.getByRole("region", { name: "The agent is waiting for you" }).waitFor({ timeout: 20_000 });
      const entry = page.getByRole("button", { name: /Needs you/ }).first();
      await eventually(async () => expect_true(/1/.test(await entry.innerText()), "waiting count"), "sidebar count");
      await entry.click();
      await page.getByRole("heading", { name: "Needs you" }).waitFor();
      await page.getByText("1 waiting on 1 computer").waitFor();
      const card = page.locator("[data-waiting]").getByRole("region", { name: "The agent is waiting for you" });
      await card.getByRole("button", { name: "Reply…" }).click();
      const note = card.getByRole("textbox", { name: "Note for the agent" });
      await note.press("a");
      await note.press("A");
      expect_equal(await note.inputValue(), "aA", "letters typed into the note");
      let state = await ctx.sim.control("conversations", "GET");
      expect_equal(state.questions[0].status, "pending", "nothing answered while typing");
      await note.evaluate((el) => (el as HTMLElement).blur());
      await page.keyboard.press("A");
      await eventually(async () => {
        state = await ctx.sim.control("conversations", "GET");
        expect_equal([state.questions[0].status, state.questions[0].approved, state.questions[0].answer], ["answered", true, "aA"], "answered");
      }, "approved with A");
      await page.getByText("Nothing is waiting for you.").waitFor({ timeout: 15_000 });
    },
  },
  {
    name: "Needs you shows the question card with its own heading, leaves keys in dialogs and form controls alone, and keeps its heading when nothing waits",
    async run(ctx) {
      const page = await paired(ctx);
      await ctx.sim.control("agent", "PUT", { stepMs: 30 });
      await send(page, "Delete the build folder, ask for approval");
      await page.getByRole("region", { name: "The agent is waiting for you" }).waitFor({ timeout: 20_000 });
      await page.getByRole("button", { name: /Needs you/ }).first().click();
      await page.getByRole("heading", { name: "Needs you" }).waitFor();
      const waiting = page.locator("[data-waiting]");
      const card = waiting.getByRole("region", { name: "The agent is waiting for you" });
      await card.waitFor();
      // The header line names the computer; the question card below still says what it asks for.
      expect_true((await waiting.innerText()).includes("qeld-sim"), "the header line");
      expect_true((await card.innerText()).includes("Approval needed"), "the question card's own heading");

      // Settings over the view: its select and its switch keep their keys.
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /^Settings/ }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Notifications" }).click();
      const select = dialog.getByRole("combobox", { name: "Notifications from qeld-sim" });
      await select.focus();
      await page.keyboard.press("ArrowDown");
      await eventually(async () => expect_equal(await select.inputValue(), "needs", "the arrow chose the next option"), "select");
      await dialog.getByRole("switch", { name: "Play a sound" }).focus();
      await page.keyboard.press("a");
      await page.keyboard.press("Enter");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      expect_equal(await page.locator('[data-view="needs"]').count(), 1, "still the Needs you view");
      expect_equal((await ctx.sim.control("conversations", "GET")).questions[0].status, "pending", "nothing answered from the dialog");

      // On the view itself, A approves: the only answer sent.
      await page.keyboard.press("A");
      await page.getByText("Nothing is waiting for you.").waitFor({ timeout: 15_000 });
      const answers = (await ctx.sim.control("requests", "GET")).filter((r: any) => r.method === "POST" && /\/answer$/.test(r.path));
      expect_equal(answers.length, 1, "one answer, from the view");
      const state = await ctx.sim.control("conversations", "GET");
      expect_equal(state.questions[0].approved, true, "approved");
      await page.getByRole("heading", { name: "Needs you" }).waitFor();
    },
  },
  {
    name: "renaming to blanks or to the same title sends nothing; a new title is sent",
    async run(ctx) {
      const page = await paired(ctx);
      await ctx.sim.control("features", "PUT", { sessionAdmin: true });
      await ctx.sim.control("agent", "PUT", { stepMs: 10 });
      await send(page, "hello there");
      await page.locator('[data-item-type="footer"]').waitFor({ timeout: 20_000 });
      const title = page.locator("[data-chat-header] h1");
      const before = await title.innerText();
      const patches = async () => (await ctx.sim.control("requests", "GET")).filter((r: any) => r.method === "PATCH").length;
      for (const typed of ["   ", before]) {
        await title.dblclick();
        const field = page.getByRole("textbox", { name: "Conversation title" });
        await field.fill(typed);
        await field.press("Enter");
        await field.waitFor({ state: "detached" });
      }
      expect_equal(await patches(), 0, "PATCH requests");
      await title.dblclick();
      await page.getByRole("textbox", { name: "Conversation title" }).fill("  Greetings  ");
      await page.getByRole("textbox", { name: "Conversation title" }).press("Enter");
      await eventually(async () => expect_equal(await title.innerText(), "Greetings", "title"), "renamed");
      expect_equal(await patches(), 1, "PATCH requests");
    },
  },
];

/** Frames the column is watched for after older turns have landed: blocks drawn late settle in them. */
const SETTLE_FRAMES = 10;

/** Records, in every frame, where the item `id` stands on the screen (see `watched_tops`). */
const watch_top = `(id) => {
  const item = document.querySelector('[data-item="' + id + '"]');
  const watch = { tops: [], stop: false };
  window.__watch = watch;
  const frame = () => {
    if (watch.stop) return;
    watch.tops.push(item.getBoundingClientRect().top);
    requestAnimationFrame(frame);
  };
  frame();
}`;

/** The places recorded by `watch_top`, once `SETTLE_FRAMES` more frames have been drawn. */
const watched_tops = `() => new Promise((done) => {
  const watch = window.__watch;
  const end = watch.tops.length + ${SETTLE_FRAMES};
  const wait = () => {
    if (watch.tops.length < end) return requestAnimationFrame(wait);
    watch.stop = true;
    done(watch.tops);
  };
  wait();
})`;

/**
 * Lets a test stand in for a busy page that draws no frame for a while: once `__held.start()` is
 * called, animation frames, resize observations and zero-delay timers wait until the test lets them
 * run (`__held.frame()` runs the frames and observations, `__held.timer()` the timers, `__held.end()`
 * everything, and lets the page run as usual again). Installed before the page loads, so that it
 * covers observers made at start.
 */
const hold_frames = `(() => {
  const frame = window.requestAnimationFrame.bind(window), unframe = window.cancelAnimationFrame.bind(window), timer = window.setTimeout.bind(window);
  const Observer = window.ResizeObserver;
  const held = { on: false, frames: new Map(), seen: [], timers: [], next: 1e9 };
  const run_frames = () => {
    const due = [...held.frames.values()];
    held.frames.clear();
    for (const f of due) f(performance.now());
    for (const f of held.seen.splice(0)) f();
  };
  const run_timers = () => { for (const [f, args] of held.timers.splice(0)) f(...args); };
  window.requestAnimationFrame = (f) => { if (!held.on) return frame(f); const id = held.next++; held.frames.set(id, f); return id; };
  window.cancelAnimationFrame = (id) => { if (!held.frames.delete(id)) unframe(id); };
  window.setTimeout = (f, ms, ...args) => { if (!held.on || ms > 0 || typeof f !== "function") return timer(f, ms, ...args); held.timers.push([f, args]); return 0; };
  window.ResizeObserver = class extends Observer {
    constructor(f) { super((entries, observer) => (held.on ? held.seen.push(() => f(entries, observer)) : f(entries, observer))); }
  };
  window.__held = { start: () => { held.on = true; }, frame: run_frames, timer: run_timers, end: () => { held.on = false; run_frames(); run_timers(); } };
})()`;

/** Pairs, then opens a finished conversation of `turns` turns through the conversation picker. */
async function seeded(ctx: Ctx, turns: number, long = false): Promise<{ page: Page; id: string; artifact: string }> {
  const seed = await ctx.sim.control("seed", "POST", { turns, long, title: "Seeded history" });
  const page = await paired(ctx);
  await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: /Seeded history/ }).click();
  await page.locator(`[data-item="${seed.id}-t${turns}:m1"]`).waitFor({ timeout: 15_000 });
  return { page, ...seed };
}

export const transcript_history_tests: PageTest[] = [
  {
    name: "scrolled back near the bottom after new activity, a scroll up from there is kept",
    async run(ctx) {
      await ctx.page.setViewportSize({ width: 1100, height: 620 });
      const { page } = await seeded(ctx, 3);
      // The turn waits in the queue, behind a turn held elsewhere, until the reader has scrolled
      // away: streamed on the clock, it would otherwise be as far along as a loaded machine let it
      // get by then, and not grow well below any more.
      const sim = ctx.sim;
      await sim.control("agent", "PUT", { stepMs: 5, slots: 1, hold: true });
      const other = await fetch(`${sim.url}/tasks`, { method: "POST", headers: { Authorization: `Bearer ${sim.token}` }, body: JSON.stringify({ prompt: "hold on" }) });
      expect_true(other.ok, "the other turn started");
      await eventually(async () => {
        const state = await sim.control("conversations", "GET");
        expect_true(state.tasks.some((t: any) => t.status === "running"), "a turn runs");
      }, "the other turn runs");
      await sim.control("agent", "PUT", { stepMs: 150 });
      const box = page.getByRole("textbox", { name: "Task prompt" });
      await box.fill("Write a python script that counts words");
      await box.press("Enter");
      await page.locator("[data-transcript] article").nth(3).locator('[data-item-type="queued"]').waitFor({ timeout: 20_000 });
      const frames = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)))));
      await frames();
      // The reader scrolls away while the reply is young, and it grows well below.
      const young = await scroller(page).evaluate((el) => el.scrollHeight - el.clientHeight);
      await scroller(page).evaluate((el) => (el.scrollTop = 0));
      await sim.control("agent", "PUT", { hold: false });
      await page.locator("[data-transcript] article").nth(3).locator('[data-item-type="footer"]').waitFor({ timeout: 30_000 });
      await page.getByRole("button", { name: "New activity" }).waitFor();
      const bottom = await scroller(page).evaluate((el) => el.scrollHeight - el.clientHeight);
      expect_true(bottom - young > 400, `the turn grew well below where the view last followed (${young} -> ${bottom})`);
      // Back down by hand, short of the very bottom (a scrollbar drag, a wheel step).
      await scroller(page).evaluate((el, to) => (el.scrollTop = to), bottom - 20);
      await frames();
      await eventually(async () => expect_equal(await page.getByRole("button", { name: "New activity" }).count(), 0, "New activity"), "at the bottom again");
      // Then up again by some 300 pixels, still below where the view last followed.
      await scroller(page).evaluate((el, to) => (el.scrollTop = to), bottom - 320);
      await frames();
      await frames();
      const gap = await gap_to_bottom(page);
      expect_true(gap > 250, `the reader's scroll up is kept (gap ${gap})`);
    },
  },
  {
    name: "a conversation opens with its newest turns drawn first and the turns above them right after, the view at the bottom",
    async run(ctx) {
      await ctx.page.setViewportSize({ width: 1100, height: 700 });
      const seed = await ctx.sim.control("seed", "POST", { turns: 30, long: true, title: "Seeded history" });
      const page = await paired(ctx);
      // Paired, the newest conversation is open; it is opened afresh from a new chat.
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
      await page.getByText("What should an agent do on").waitFor();
      // What the page holds the moment the newest reply is first in it.
      await page.evaluate((newest) => {
        const w = window as unknown as { firstDraw?: string[] };
        new MutationObserver((_, observer) => {
          if (!document.querySelector(`[data-item="${newest}"]`)) return;
          w.firstDraw = Array.from(document.querySelectorAll("[data-transcript] article"), (a) => a.getAttribute("data-task") ?? "");
          observer.disconnect();
        }).observe(document.body, { childList: true, subtree: true });
      }, `${seed.id}-t30:m1`);
      await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: /Seeded history/ }).click();
      await eventually(async () => expect_equal(await page.locator("[data-transcript] article").count(), 20, "turns of the newest page"), "all drawn");
      const first = (await page.evaluate(() => (window as unknown as { firstDraw?: string[] }).firstDraw)) ?? [];
      expect_equal(first, [27, 28, 29, 30].map((n) => `${seed.id}-t${n}`), "turns drawn first");
      await eventually(async () => expect_true((await gap_to_bottom(page)) < 48, "at the bottom"), "the view follows the bottom");
    },
  },
  {
    name: "older turns load at the top without moving what the reader looks at",
    async run(ctx) {
      await ctx.page.setViewportSize({ width: 1100, height: 700 });
      const { page, id } = await seeded(ctx, 45);
      await eventually(async () => expect_equal(await page.locator('[data-item-type="footer"]').count(), 20, "newest page of turns"), "newest page drawn");
      const footers = () => page.locator('[data-item-type="footer"]').count();
      // Each older page is held until the reader has stopped at the top, where it is asked for: what
      // the reader looks at there (the first turn shown) is then watched in every frame from before
      // the page lands until the column has settled, blocks drawn late included. A turn far off the
      // screen is no measure: it moves whenever a block above it is first drawn at its real height.
      for (const [first, shown, loaded] of [
        [26, 20, 40],
        [6, 40, 45],
      ] as const) {
        await ctx.sim.control("hold", "POST", { path: `/sessions/${id}/history`, method: "GET" });
        await scroller(page).evaluate((el) => (el.scrollTop = 0));
        await eventually(async () => expect_equal((await ctx.sim.control("held", "GET")).length, 1, "held requests"), `older turns above turn ${first} asked for`);
        const asked = (await ctx.sim.control(`requests?path=/sessions/${id}/history`, "GET")).at(-1);
        expect_true(typeof asked.query.before === "string", `the held request asks for older turns (${JSON.stringify(asked.query)})`);
        expect_equal(await footers(), shown, "turns shown while the page is held");
        await page.evaluate(`(${watch_top})(${JSON.stringify(`${id}-t${first}-u`)})`);
        await ctx.sim.control("release", "POST", {});
        await eventually(async () => expect_true((await footers()) >= loaded, "older page shown"), `older turns above turn ${first} loaded`);
        const tops: number[] = await page.evaluate(`(${watched_tops})()`);
        const moved = tops.filter((top) => Math.abs(top - tops[0]!) > 2);
        expect_equal(moved, [], `turn ${first} kept its place on the screen at ${tops[0]}`);
        // Kept in place, the reader is far from the top: nothing more is asked for.
        expect_equal(await footers(), loaded, "footers");
      }
      expect_equal(await page.locator(`[data-item="${id}-t1-u"]`).count(), 1, "the first turn");
    },
  },
  {
    name: "a conversation that got new turns while another was open reopens at the bottom, its waiting approval in view",
    async run(ctx) {
      await ctx.page.setViewportSize({ width: 1100, height: 700 });
      await ctx.sim.control("seed", "POST", { turns: 1, title: "Other notes" });
      await ctx.page.addInitScript(hold_frames);
      const { page, id } = await seeded(ctx, 25, true);
      await eventually(async () => expect_true((await gap_to_bottom(page)) < 48, "at the bottom"), "opened at the bottom");
      const nav = page.getByRole("navigation", { name: "Computers" });
      await nav.getByRole("button", { name: /Other notes/ }).click();
      await eventually(async () => expect_equal(await page.locator("[data-transcript] article").count(), 1, "turns"), "the other conversation");
      // A turn started on it elsewhere meanwhile, its reply held after its first words.
      await ctx.sim.control("agent", "PUT", { stepMs: 10, hold: true });
      const { id: task } = await daemon_post(ctx, "/tasks", { sessionId: id, prompt: "Write a python script that counts words" });
      await eventually(async () => {
        const state = await ctx.sim.control("conversations", "GET");
        expect_true(state.messages.some((m: any) => m.taskId === task && m.role === "assistant" && m.content), "the reply has begun");
      }, "the new turn replies", 20_000);
      // Reopened, the saved copy shows first, its newest turns drawn at once and the rest a frame
      // later. On a busy page the sync's turn and the rest of its reply land in between, before the
      // view has had a frame to follow them: the page's frames are held to put them there.
      await ctx.sim.control("hold", "POST", { path: `/sessions/${id}/history`, method: "GET" });
      await page.evaluate("window.__held.start()");
      await nav.getByRole("button", { name: /Seeded history/ }).click();
      await eventually(async () => expect_equal(await page.locator("[data-transcript] article").count(), 4, "turns drawn first"), "the saved copy shown");
      await eventually(async () => expect_equal((await ctx.sim.control("held", "GET")).length, 1, "held requests"), "sync asked for");
      await page.evaluate("window.__held.frame()");
      await ctx.sim.control("release", "POST", {});
      await page.locator(`article[data-task="${task}"]`).waitFor({ timeout: 15_000 });
      await ctx.sim.control("agent", "PUT", { hold: false });
      await page.locator(`article[data-task="${task}"][data-status="succeeded"]`).waitFor({ timeout: 15_000 });
      await page.evaluate("window.__held.timer()");
      await eventually(async () => expect_true((await page.locator("[data-transcript] article").count()) > 4, "every turn drawn"), "the rest drawn");
      // The reader has not scrolled: what grew below is no reason to stop following.
      expect_true((await gap_to_bottom(page)) < 48, `at the bottom once every turn is drawn (gap ${await gap_to_bottom(page)})`);
      await page.evaluate("window.__held.end()");
      // Nor has it since: a turn that asks for approval now is followed into view.
      await send(page, "Delete the build folder, ask for approval");
      const card = page.getByRole("region", { name: "The agent is waiting for you" });
      await card.waitFor({ timeout: 15_000 });
      await eventually(async () => {
        expect_true((await gap_to_bottom(page)) < 48, `at the bottom (gap ${await gap_to_bottom(page)})`);
        const view = await scroller(page).evaluate((el) => el.getBoundingClientRect().bottom);
        const box = await card.evaluate((el) => el.getBoundingClientRect().bottom);
        expect_true(box <= view + 1, `the approval is in view (${box} within ${view})`);
      }, "the view ends at the bottom");
      expect_equal(await page.getByRole("button", { name: "New activity" }).count(), 0, "no New activity");
    },
  },
  {
    name: "a screenshot loads with the token; an artefact that fails shows the failure placeholder",
    async run(ctx) {
      const { page, artifact } = await seeded(ctx, 2);
      const rows = page.locator('[data-activity$="-a2"]');
      await rows.last().getByRole("button").first().click();
      const image = rows.last().getByRole("img", { name: "Screenshot" });
      await eventually(async () => expect_true(await image.evaluate((el) => el instanceof HTMLImageElement && el.complete && el.naturalWidth === 320), "decoded"), "screenshot shown");
      const requests = await ctx.sim.control(`requests?path=/artifacts/${artifact}`, "GET");
      const [client] = await ctx.sim.control("clients", "GET");
      expect_equal(requests.at(-1).authorization, `Bearer ${client.token}`, "artefact fetched with the pairing token");
      await ctx.sim.control("respond", "POST", { path: `/artifacts/${artifact}`, status: 404, body: { error: "artifact not found" } });
      await rows.first().getByRole("button").first().click();
      const failed = rows.first().locator('[data-image-state="failed"]');
      await failed.waitFor();
      expect_equal(await failed.getAttribute("title"), "artifact not found", "failure tooltip");
    },
  },
];
