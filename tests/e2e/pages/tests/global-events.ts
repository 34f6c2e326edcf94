import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, type PageTest, type SimProcess } from "../lib.ts";
import { block, daemon, open_app, pair, toasts, with_second } from "./sidebar.ts";

// The global event streams of two simulated computers: "reset", which turns raise toasts while
// the page is visible, and a computer that goes away and comes back.

const APPROVAL = "delete the build folder, ask for approval";

const row = (page: Page, computer: string, id: string) => block(page, computer).locator(`[data-session="${id}"]`);

const info = (sim: SimProcess) => sim.control("info", "GET");
const requests = (sim: SimProcess, path: string): Promise<any[]> => sim.control(`requests?path=${encodeURIComponent(path)}`, "GET");

/** Pairs the first computer, then "Studio", which ends up selected. */
async function pair_both(page: Page, first: SimProcess, studio: SimProcess): Promise<void> {
  await pair(page, first);
  await pair(page, studio);
  await eventually(async () => expect_equal((await info(first)).streams, 1, "one stream on the other computer"), "list stream");
}

async function start_turn(sim: SimProcess, prompt: string): Promise<string> {
  return (await daemon(sim, "POST", "/tasks", { prompt })).sessionId;
}

async function session_on(sim: SimProcess, id: string): Promise<any> {
  return (await sim.control("conversations", "GET")).sessions.find((s: any) => s.id === id);
}

export const global_events_tests: PageTest[] = [
  {
    name: "a reset event makes the selected computer re-read its conversations and queue, and the other its list",
    async run(ctx) {
      const page = await open_app(ctx);
      await with_second(async (studio) => {
        const ids = new Map<SimProcess, { keep: string; gone: string }>();
        for (const sim of [ctx.sim, studio]) {
          const keep = (await sim.control("seed", "POST", { turns: 1, title: "Keep this" })).id;
          const gone = (await sim.control("seed", "POST", { turns: 1, title: "Forgotten elsewhere" })).id;
          ids.set(sim, { keep, gone });
        }
        await pair_both(page, ctx.sim, studio);
        for (const [sim, name] of [[ctx.sim, "qeld-sim"], [studio, "Studio"]] as const) await row(page, name, ids.get(sim)!.gone).waitFor();

        // Gone on the daemons without an event: the lists are stale until the reset.
        for (const sim of [ctx.sim, studio]) await sim.control("forget", "POST", { id: ids.get(sim)!.gone });
        await page.waitForTimeout(500);
        expect_equal(await row(page, "Studio", ids.get(studio)!.gone).count(), 1, "stale before the reset");
        await studio.control("requests", "DELETE");
        for (const sim of [ctx.sim, studio]) await sim.control("events", "POST", { event: "reset", data: {} });

        for (const [sim, name] of [[ctx.sim, "qeld-sim"], [studio, "Studio"]] as const) {
          await row(page, name, ids.get(sim)!.gone).waitFor({ state: "detached" });
          expect_equal(await row(page, name, ids.get(sim)!.keep).count(), 1, `${name} keeps the rest`);
        }
        await eventually(async () => expect_true((await requests(studio, "/queue")).length >= 1, "queue read again"), "queue re-read");
        expect_true((await requests(studio, "/sessions")).length >= 1, "conversations read again");
        // The other computer's list was read again through its own stream, not by a second one.
        expect_equal((await info(ctx.sim)).streams, 1, "one stream on the other computer");
        expect_equal((await info(studio)).streams, 1, "one stream on the selected computer");
      });
    },
  },
  {
    name: "turns that succeed while the page is visible raise no toast on either computer; failed ones do",
    async run(ctx) {
      const page = await open_app(ctx);
      await with_second(async (studio) => {
        await pair_both(page, ctx.sim, studio);
        expect_equal(await page.evaluate(() => document.visibilityState), "visible", "the page is visible");
        const sims = [[ctx.sim, "qeld-sim"], [studio, "Studio"]] as const;
        for (const [sim] of sims) await sim.control("agent", "PUT", { stepMs: 150 });

        // Seen working first, so the end is a change the page compares.
        const done = await Promise.all(sims.map(([sim]) => start_turn(sim, "Say hello")));
        for (const [i, [, name]] of sims.entries()) await row(page, name, done[i]).locator('[data-status="working"]').waitFor();
        for (const [i, [sim]] of sims.entries())
          await eventually(async () => expect_equal((await session_on(sim, done[i])).status, "succeeded", "succeeded"), "turn ends", 30_000);
        for (const [i, [, name]] of sims.entries()) await row(page, name, done[i]).locator('[data-status="done"]').waitFor();

        for (const [sim] of sims) await sim.control("agent", "PUT", { fail: true });
        const failed = await Promise.all(sims.map(([sim]) => start_turn(sim, "Say goodbye")));
        for (const [i, [sim]] of sims.entries()) {
          const title = (await eventually(async () => {
            const s = await session_on(sim, failed[i]);
            expect_equal(s.status, "failed", "failed");
            return s;
          }, "turn fails", 30_000)).title;
          await toasts(page).filter({ hasText: `Failed · ${title}` }).waitFor();
        }
        expect_equal(await toasts(page).filter({ hasText: "Done ·" }).count(), 0, "no Done toast while visible");
      });
    },
  },
  {
    name: "answering on one computer and selecting the other raises nothing again: the list it leaves is the current one",
    async run(ctx) {
      const page = await open_app(ctx);
      await with_second(async (studio) => {
        await ctx.sim.control("agent", "PUT", { stepMs: 20 });
        const waited = await start_turn(ctx.sim, APPROVAL);
        await eventually(async () => expect_true((await session_on(ctx.sim, waited)).waiting, "waiting"), "waits");
        const other = (await studio.control("seed", "POST", { turns: 1, title: "Studio notes" })).id;
        await pair_both(page, ctx.sim, studio);
        const waiting_row = row(page, "qeld-sim", waited);
        await waiting_row.locator('[data-status="needs"]').waitFor();
        await eventually(async () => expect_equal(await page.title(), "(1) Qel", "title"), "counted");

        // Selected, answered there: the store holds the answer, the daemon stops waiting.
        await waiting_row.click();
        await page.getByRole("button", { name: "Approve", exact: true }).click();
        await eventually(async () => expect_equal((await session_on(ctx.sim, waited)).waiting, false, "answered"), "answered");
        await waiting_row.locator('[data-status="needs"]').waitFor({ state: "detached" });
        await eventually(async () => expect_equal(await page.title(), "Qel", "title"), "nothing waits");

        // Back to the other computer: the list of the one left is read again through its stream.
        await ctx.sim.control("requests", "DELETE");
        await row(page, "Studio", other).click();
        await eventually(async () => expect_true((await requests(ctx.sim, "/sessions")).length >= 1, "list read again"), "list re-read");
        await eventually(async () => expect_equal((await info(ctx.sim)).streams, 1, "list stream"), "list stream");
        expect_equal(await toasts(page).filter({ hasText: "Needs you ·" }).count(), 0, "no toast for the answered question");
        expect_equal(await page.title(), "Qel", "the window title counts nothing");
        expect_equal(await waiting_row.locator('[data-status="needs"]').count(), 0, "the row does not wait");
      });
    },
  },
  {
    name: "a computer that goes away and comes back has a fresh list, one stream, and one toast for what changed meanwhile",
    // Going offline shows after the next Health poll (every 30 s).
    timeoutMs: 150_000,
    async run(ctx) {
      const page = await open_app(ctx);
      await with_second(async (studio) => {
        // Short reconnect waits, so the return is seen soon.
        await ctx.sim.control("config", "PUT", { retry: 300 });
        // Room for a second turn beside the one that waits.
        await ctx.sim.control("agent", "PUT", { stepMs: 20, slots: 4 });
        const forgotten = (await ctx.sim.control("seed", "POST", { turns: 1, title: "Old notes" })).id;
        const waited = await start_turn(ctx.sim, `Before: ${APPROVAL}`);
        await eventually(async () => expect_true((await session_on(ctx.sim, waited)).waiting, "waiting"), "waits before");
        await pair_both(page, ctx.sim, studio);
        await row(page, "qeld-sim", waited).locator('[data-status="needs"]').waitFor();
        await row(page, "qeld-sim", forgotten).waitFor();

        // A slow turn, seen working, comes to its question after the computer went away.
        await ctx.sim.control("agent", "PUT", { stepMs: 2000 });
        const later = await start_turn(ctx.sim, `Meanwhile: ${APPROVAL}`);
        await row(page, "qeld-sim", later).locator('[data-status="working"]').waitFor();
        await ctx.sim.control("away", "PUT", { away: true });
        await eventually(async () => expect_equal((await info(ctx.sim)).streams, 0, "stream cut"), "stream cut");
        await block(page, "qeld-sim").locator('[data-computer-state="offline"]').waitFor({ timeout: 45_000 });
        await eventually(async () => expect_true((await session_on(ctx.sim, later)).waiting, "waiting"), "waits while away", 30_000);
        // And a conversation is removed elsewhere meanwhile.
        await ctx.sim.control("forget", "POST", { id: forgotten });
        await ctx.sim.control("requests", "DELETE");
        await ctx.sim.control("away", "PUT", { away: false });

        const title = (await session_on(ctx.sim, later)).title;
        await toasts(page).filter({ hasText: `Needs you · ${title}` }).waitFor({ timeout: 45_000 });
        // Back at once, not at the next Health poll: shown online, its list unfolded and fresh.
        await block(page, "qeld-sim").locator('[data-computer-state="success"]').waitFor({ timeout: 3_000 });
        await row(page, "qeld-sim", later).locator('[data-status="needs"]').waitFor({ timeout: 5_000 });
        expect_equal(await row(page, "qeld-sim", forgotten).count(), 0, "the conversation removed meanwhile is gone");
        expect_equal(await row(page, "qeld-sim", waited).locator('[data-status="needs"]').count(), 1, "the one that waited before stays");
        await page.waitForTimeout(1500);
        expect_equal(await toasts(page).filter({ hasText: "Needs you ·" }).count(), 1, "one toast, for the new question only");
        expect_equal(await page.title(), "(2) Qel", "both waiting conversations counted once");
        expect_equal((await info(ctx.sim)).streams, 1, "one stream after the return");
        expect_equal((await info(studio)).streams, 1, "the selected computer keeps its one stream");
        expect_equal((await requests(ctx.sim, "/events")).length, 1, "one new connection to /events");
      });
    },
  },
  {
    name: "another computer's list asked for before a question there and answered after it leaves the conversation waiting",
    async run(ctx) {
      const page = await open_app(ctx);
      await with_second(async (studio) => {
        await ctx.sim.control("agent", "PUT", { stepMs: 20 });
        // A conversation the held list no longer holds: its row leaves when that list lands.
        const marker = (await ctx.sim.control("seed", "POST", { turns: 1, title: "Forgotten meanwhile" })).id;
        const id = await start_turn(ctx.sim, "Say hello");
        await eventually(async () => expect_equal((await session_on(ctx.sim, id)).status, "succeeded", "succeeded"), "first turn ends", 30_000);
        await pair_both(page, ctx.sim, studio);
        const asked = row(page, "qeld-sim", id);
        await asked.waitFor();
        await row(page, "qeld-sim", marker).waitFor();

        // Read again after missed events: the list is built before the question and held.
        await ctx.sim.control("forget", "POST", { id: marker });
        await ctx.sim.control("hold-list", "POST");
        await ctx.sim.control("events", "POST", { event: "reset", data: {} });
        await eventually(async () => expect_equal(await ctx.sim.control("held", "GET"), [{ method: "GET", path: "/sessions" }], "held"), "the list held");
        await daemon(ctx.sim, "POST", "/tasks", { prompt: APPROVAL, sessionId: id });
        await asked.locator('[data-status="needs"]').waitFor({ timeout: 20_000 });
        await eventually(async () => expect_equal(await page.title(), "(1) Qel", "title"), "counted");

        await ctx.sim.control("release", "POST", { path: "/sessions" });
        await row(page, "qeld-sim", marker).waitFor({ state: "detached" });
        expect_equal(await asked.locator('[data-status="needs"]').count(), 1, "the row waits once the list has landed");
        expect_equal(await page.title(), "(1) Qel", "window title once the list has landed");
        expect_true((await session_on(ctx.sim, id)).waiting, "qeld says it waits");
      });
    },
  },
  {
    name: "a computer that stops answering while selected keeps its list when another is selected: what waits there still counts",
    async run(ctx) {
      const page = await open_app(ctx);
      await with_second(async (studio) => {
        await ctx.sim.control("agent", "PUT", { stepMs: 20 });
        const waited = await start_turn(ctx.sim, APPROVAL);
        await eventually(async () => expect_true((await session_on(ctx.sim, waited)).waiting, "waiting"), "waits");
        const notes = (await studio.control("seed", "POST", { turns: 1, title: "Studio notes" })).id;
        await pair_both(page, ctx.sim, studio);
        await row(page, "qeld-sim", waited).click();
        await page.locator("[data-chat-header] h1").filter({ hasText: "delete the build folder" }).waitFor();
        await eventually(async () => expect_equal(await page.title(), "(1) Qel", "title"), "counted");

        // Gone while selected: the next sync fails without an answer and shows the copy offline.
        await ctx.sim.control("away", "PUT", { away: true });
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await page.locator('[data-sync="offline"]').waitFor({ timeout: 30_000 });

        await row(page, "Studio", notes).click();
        await page.locator("[data-chat-header] h1", { hasText: "Studio notes" }).waitFor();
        expect_equal(await page.title(), "(1) Qel", "what waits on the computer left still counts");
        const entry = page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /^Needs you/ });
        expect_true((await entry.innerText()).includes("1"), "the Needs you entry counts it");
        await entry.click();
        await page.locator('main[data-view="needs"]').getByText("delete the build folder", { exact: false }).first().waitFor();
        await ctx.sim.control("away", "PUT", { away: false });
      });
    },
  },
  {
    name: "after a switch to another address and back, a list kept from before raises nothing: it is read again",
    async run(ctx) {
      const page = await open_app(ctx);
      await with_second(async (studio) => {
        await ctx.sim.control("agent", "PUT", { stepMs: 20 });
        const waited = await start_turn(ctx.sim, APPROVAL);
        await eventually(async () => expect_true((await session_on(ctx.sim, waited)).waiting, "waiting"), "waits");
        await pair(page, ctx.sim);
        // A second address of the same computer, which becomes its route.
        const second = (await ctx.sim.control("listen")).url as string;
        const { link } = await ctx.sim.control("link", "POST", { url: second });
        await page.evaluate((t) => navigator.clipboard.writeText(t), link);
        await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }).click();
        await page.getByRole("dialog").getByRole("button", { name: "Add address", exact: true }).click();
        await page.getByRole("dialog").waitFor({ state: "detached" });
        await pair(page, studio);
        await eventually(async () => expect_equal((await info(ctx.sim)).streams, 1, "one stream on the other computer"), "list stream");
        const waiting_row = row(page, "qeld-sim", waited);
        await waiting_row.locator('[data-status="needs"]').waitFor();

        // Over the first address, the conversation stops waiting.
        await page.getByRole("button", { name: "Route to qeld-sim: Remote 2" }).click();
        await page.getByRole("menu").getByRole("menuitemcheckbox").nth(0).click();
        await page.getByRole("button", { name: "Route to qeld-sim: Remote", exact: true }).waitFor();
        await eventually(async () => expect_equal((await info(ctx.sim)).streams, 1, "one stream on the other computer"), "list stream");
        const task = (await session_on(ctx.sim, waited)).activeTaskId;
        await daemon(ctx.sim, "POST", `/tasks/${task}/cancel`);
        await waiting_row.locator('[data-status="stopped"]').waitFor();

        // Back on the second address: its list is read anew, not the one from before compared.
        await ctx.sim.control("requests", "DELETE");
        await page.getByRole("button", { name: "Route to qeld-sim: Remote", exact: true }).click();
        await page.getByRole("menu").getByRole("menuitemcheckbox").nth(1).click();
        await page.getByRole("button", { name: "Route to qeld-sim: Remote 2" }).waitFor();
        await eventually(async () => expect_true((await requests(ctx.sim, "/sessions")).length >= 1, "list read"), "list read again");
        await waiting_row.locator('[data-status="stopped"]').waitFor();
        expect_equal(await toasts(page).filter({ hasText: "Needs you ·" }).count(), 0, "no Needs you toast");
        expect_equal(await page.title(), "Qel", "nothing counted as waiting");
        await ctx.sim.control("listen", "DELETE");
      });
    },
  },
];
