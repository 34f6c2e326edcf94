import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, press_held, type Ctx, type PageTest } from "../lib.ts";
import { computers, toasts } from "./sidebar.ts";

// How the open conversation is brought back in step with the daemon in the browser preview:
// window focus in every main view, Health answering again after the computer was unreachable, and
// what the saved copy of a long conversation keeps when it is opened again. And what a Needs you
// card shows of a computer that cannot be reached, from the copy, until it answers again.

export const prompt = (page: Page) => page.getByRole("textbox", { name: "Task prompt" });
export const turns = (page: Page) => page.getByRole("log", { name: "Conversation" }).locator("article");

/** Pairs, then runs one turn to its end and gives the new conversation's id. */
export async function one_finished_turn(ctx: Ctx): Promise<string> {
  const { context, page, app, sim } = ctx;
  await sim.control("agent", "PUT", { stepMs: 0 });
  await pair_in_preview(context, page, app, sim);
  await prompt(page).fill("Write a haiku about rain");
  await prompt(page).press("Enter");
  await eventually(async () => expect_equal(await turns(page).first().getAttribute("data-status"), "succeeded", "turn status"), "turn finished", 30_000);
  const all = await sim.control("conversations", "GET");
  return all.sessions[0].id;
}

export const focus_window = (page: Page) => page.evaluate(() => window.dispatchEvent(new Event("focus")));

async function history_requests(ctx: Ctx, id: string): Promise<number> {
  const log: { path: string }[] = await ctx.sim.control("requests", "GET");
  return log.filter((r) => r.path === `/sessions/${id}/history`).length;
}

const OLDER_OFFLINE = "Older messages aren't available offline";

/**
 * Resolves once the page has taken the history that follows a turn's end: an answer whose last
 * turn had ended, then the list the page asks for only after it has applied such an answer. Until
 * then the conversation's revision is unknown here, and leaving it keeps a copy the next opening
 * cannot trust (it reads the newest page in its place).
 */
function turn_end_synced(page: Page): Promise<void> {
  return new Promise((synced) => {
    const seen: (Promise<boolean> | "list")[] = [];
    const check = async () => {
      for (let i = 0; i < seen.length; i++) {
        const item = seen[i];
        if (item !== "list" && (await item) && seen.slice(i + 1).includes("list")) {
          page.off("response", on_response).off("request", on_request);
          return synced();
        }
      }
    };
    const on_response = (response: import("playwright-core").Response) => {
      if (response.request().method() !== "GET" || !new URL(response.url()).pathname.endsWith("/history")) return;
      const ended = response
        .json()
        .then((body) => ["succeeded", "failed", "cancelled"].includes(body?.tasks?.at(-1)?.status))
        .catch(() => false);
      seen.push(ended);
      void ended.then(check);
    };
    const on_request = (request: import("playwright-core").Request) => {
      if (request.method() !== "GET" || new URL(request.url()).pathname !== "/sessions") return;
      seen.push("list");
      void check();
    };
    page.on("response", on_response).on("request", on_request);
  });
}

const open_listed = (page: Page, title: RegExp) => computers(page).getByRole("button", { name: title }).click();

/** Scrolls the transcript to its top until `count` turns show (older ones page in on the way). */
async function scroll_up_to(page: Page, count: number): Promise<void> {
  await eventually(async () => {
    await page.getByRole("log", { name: "Conversation" }).evaluate((el) => (el.scrollTop = 0));
    expect_equal(await turns(page).count(), count, "turns shown");
  }, `${count} turns shown`);
}

/** The history requests for one conversation since `from` entries of the daemon's request log. */
async function history_queries(ctx: Ctx, id: string, from = 0): Promise<Record<string, string>[]> {
  const log: { path: string; query: Record<string, string> }[] = await ctx.sim.control("requests", "GET");
  return log.slice(from).filter((r) => r.path === `/sessions/${id}/history`).map((r) => r.query);
}

const logged = async (ctx: Ctx) => ((await ctx.sim.control("requests", "GET")) as unknown[]).length;

/** The first read of the conversation and a read of the list after it, from `from` entries of the daemon's request log on. */
function read_then_list(log: { method: string; path: string; at: number }[], id: string, from: number, since = -Infinity): boolean {
  const read = log.findIndex((r, i) => i >= from && r.method === "GET" && r.path === `/sessions/${id}/history` && r.at >= since);
  return read >= 0 && log.slice(read + 1).some((r) => r.method === "GET" && r.path === "/sessions");
}

/**
 * Waits for the read a turn's end makes in the window: the conversation, then its list, both asked
 * after the daemon ended the turn, among the requests from `from` entries of the daemon's log on
 * (those before were all asked before the end; the log's times are only to the millisecond).
 */
async function read_after_end(ctx: Ctx, id: string, task: string, from = 0): Promise<void> {
  await eventually(async () => {
    const { tasks } = await ctx.sim.control("conversations", "GET");
    const ended = Date.parse(tasks.find((t: { id: string }) => t.id === task)?.finishedAt ?? "");
    expect_true(!Number.isNaN(ended), "the turn ended on the daemon");
    const log: { method: string; path: string; at: number }[] = await ctx.sim.control("requests", "GET");
    expect_true(read_then_list(log, id, from, ended), "the conversation and then its list read after the turn's end");
  }, "the end of the turn's read", 30_000);
}

/** The daemon's own API, as another device would use it. */
export async function daemon_post(ctx: Ctx, path: string, body: unknown): Promise<any> {
  const answer = await fetch(ctx.sim.url + path, {
    method: "POST",
    headers: { Authorization: `Bearer ${ctx.sim.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!answer.ok) throw new Error(`POST ${path}: ${answer.status}`);
  return answer.json();
}

/** Seeds a finished conversation of 25 turns and a short one beside it; pairs and opens the long one. */
async function long_conversation(ctx: Ctx): Promise<string> {
  const { page, sim } = ctx;
  const { id } = await sim.control("seed", "POST", { turns: 25, title: "Long history" });
  await sim.control("seed", "POST", { turns: 1, title: "Other notes" });
  await pair_in_preview(ctx.context, page, ctx.app, sim);
  await open_listed(page, /Long history/);
  await page.locator(`article[data-task="${id}-t25"][data-status="succeeded"]`).waitFor({ timeout: 15_000 });
  await eventually(async () => expect_equal(await turns(page).count(), 20, "turns"), "the newest page");
  return id;
}

/** Opens the short conversation, then the long one again. */
async function reopen(page: Page, id: string): Promise<void> {
  await open_listed(page, /Other notes/);
  await eventually(async () => expect_equal(await turns(page).count(), 1, "turns"), "the other conversation");
  await open_listed(page, /Long history/);
  await page.locator(`article[data-task="${id}-t25"]`).waitFor();
}

const needs_entry = (page: Page) => page.locator("[data-needs-you-entry]");
const error_toasts = (page: Page) => toasts(page).and(page.locator('[data-type="error"]'));
const card = (page: Page) => page.locator("[data-waiting]");
const OPTIONS = ["Python", "TypeScript", "Rust"];
const option_buttons = (page: Page) => card(page).getByRole("button", { name: new RegExp(`^(${OPTIONS.join("|")})$`) });

/** Starts a turn that asks a question with options, and gives that question once it waits. */
async function ask(ctx: Ctx): Promise<{ id: string; taskId: string; text: string }> {
  await daemon_post(ctx, "/tasks", { prompt: "Name a language for the script, ask me" });
  return eventually(async () => {
    const { sessions, questions } = await ctx.sim.control("conversations", "GET");
    expect_equal([sessions[0].waiting, questions.length, questions[0]?.status], [true, 1, "pending"], "the waiting question");
    return questions[0];
  }, "the turn asks");
}

/** The answer buttons of the card, each as held or not and the text that says why. */
async function option_states(page: Page): Promise<{ name: string; held: string | null; why: string | null }[]> {
  return option_buttons(page).evaluateAll((els) =>
    els.map((el) => ({
      name: el.textContent ?? "",
      held: el.getAttribute("aria-disabled"),
      why: document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent ?? null,
    })),
  );
}

export const conversation_sync_tests: PageTest[] = [
  ...(
    [
      ["opened here once, it shows the saved copy's question with its answers held and why", "opened"],
      ["never opened here, it says so instead of loading", "never opened"],
    ] as const
  ).map(([what, road]): PageTest => ({
    name: `Needs you: a card of a computer that cannot be reached, ${what}; it can be answered once the computer is back`,
    // The page waits for the event stream's next try, which grows while the computer is away.
    timeoutMs: 120_000,
    async run(ctx) {
      const { page, sim } = ctx;
      // Streams try again soon, so the computer's return is seen soon.
      await sim.control("config", "PUT", { retry: 300 });
      await sim.control("agent", "PUT", { stepMs: 20 });
      let question: { id: string; taskId: string; text: string };
      if (road === "opened") {
        question = await ask(ctx);
        // Pairing opens the newest conversation, this one: reading it saves its copy.
        await pair_in_preview(ctx.context, page, ctx.app, sim);
        await page.locator('main[data-view="chat"]').getByRole("region", { name: "The agent is waiting for you" }).getByText(question.text).waitFor();
      } else {
        await pair_in_preview(ctx.context, page, ctx.app, sim);
        question = await ask(ctx);
      }
      await eventually(async () => expect_equal(await needs_entry(page).innerText(), "Needs you\n1", "sidebar entry"), "counted as waiting");
      const sent: string[] = [];
      page.on("request", (r) => void (r.method() === "POST" && r.url().endsWith("/answer") && sent.push(r.url())));

      await sim.control("away", "PUT", { away: true });
      await needs_entry(page).click();
      await page.locator('main[data-view="needs"]').waitFor();
      const region = card(page).getByRole("region", { name: "The agent is waiting for you" });
      if (road === "opened") {
        await region.getByText(question.text).waitFor();
        const why = "qeld-sim is not reachable. Answer once it is back.";
        await region.getByText(why, { exact: true }).waitFor();
        expect_equal(await option_states(page), OPTIONS.map((name) => ({ name, held: "true", why })), "the answer buttons");
        expect_true(await region.getByRole("textbox", { name: "Or type another answer" }).isDisabled(), "the answer field held");
        await press_held(page, option_buttons(page).first(), "Python");
        expect_equal(sent, [], "answers sent while held");
        expect_equal(await error_toasts(page).count(), 0, "error toasts");
      } else {
        await card(page).getByText("qeld-sim is not reachable.", { exact: true }).waitFor();
        expect_equal(await region.count(), 0, "question cards without a copy");
      }
      expect_equal(await card(page).getByText(/^(Loading…|Could not load the question\.)$/).count(), 0, "the lines of a computer that answers");

      await sim.control("away", "PUT", { away: false });
      const available = option_buttons(page).filter({ hasText: "TypeScript" }).and(page.locator(":not([aria-disabled])"));
      await available.waitFor({ timeout: 60_000 });
      expect_equal(await option_states(page), OPTIONS.map((name) => ({ name, held: null, why: null })), "the answer buttons once the computer is back");
      expect_equal(await card(page).getByText("qeld-sim is not reachable.", { exact: false }).count(), 0, "lines that the computer is not reachable");
      await available.click();
      await page.getByText("Nothing is waiting for you.").waitFor({ timeout: 15_000 });
      const { questions } = await sim.control("conversations", "GET");
      expect_equal(questions.map((q: any) => [q.id, q.status, q.answer]), [[question.id, "answered", "TypeScript"]], "the daemon's question");
      expect_equal(sent.length, 1, "answers sent");
    },
  })),
  ...(
    [
      ["cannot be reached says so in words", "unreachable", "qeld-sim is not reachable. Your answer was not sent."],
      ["is refused by the computer keeps the computer's own words", "refused", "Question is not pending"],
    ] as const
  ).map(([what, road, text]): PageTest => ({
    name: `Needs you: an answer that ${what}`,
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 20 });
      const question = await ask(ctx);
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await needs_entry(page).click();
      const python = option_buttons(page).filter({ hasText: "Python" });
      await python.and(page.locator(":not([aria-disabled])")).waitFor();
      const path = `/tasks/${question.taskId}/questions/${question.id}/answer`;
      if (road === "unreachable") {
        // Only the answer finds no computer; everything else still reaches it.
        await page.route((url) => url.origin === sim.url && url.pathname === path, (route) => route.abort("connectionrefused"));
      } else {
        await sim.control("respond", "POST", { path, status: 409, body: { error: "Question is not pending", code: "not_pending" } });
      }
      await python.click();
      await error_toasts(page).filter({ hasText: text }).waitFor();
      expect_equal(await error_toasts(page).allInnerTexts(), [text], "error toasts");
      expect_equal((await sim.control("conversations", "GET")).questions[0].status, "pending", "the daemon's question");
      // The question stays to be answered again.
      await python.and(page.locator(":not([aria-disabled])")).waitFor();
    },
  })),

  {
    name: "a turn started elsewhere on the open conversation shows there with its approval, without a change of focus, and is answered from it",
    async run(ctx) {
      const { context, page, app, sim } = ctx;
      // The first turn is held until its send's own read of the conversation and the list are done,
      // so that the only read after its end is the one the end makes.
      await sim.control("agent", "PUT", { stepMs: 0, hold: true });
      await pair_in_preview(context, page, app, sim);
      await prompt(page).fill("Write a haiku about rain");
      await prompt(page).press("Enter");
      let id = "";
      await eventually(async () => {
        const { sessions } = await sim.control("conversations", "GET");
        expect_equal(sessions.length, 1, "conversations on the daemon");
        id = sessions[0].id;
        expect_true(read_then_list(await sim.control("requests", "GET"), id, 0), "the send's read of the conversation and then its list");
      }, "the send's read");
      const released = await logged(ctx);
      await sim.control("agent", "PUT", { hold: false });
      await eventually(async () => expect_equal(await turns(page).first().getAttribute("data-status"), "succeeded", "turn status"), "turn finished", 30_000);
      // The first turn's end reads the conversation again: begun after that, the new turn can only
      // be learned of from the daemon's events, not from that read.
      const first: string = (await sim.control("conversations", "GET")).tasks[0].id;
      await read_after_end(ctx, id, first, released);
      await page.evaluate(() => {
        (window as any).focusEvents = 0;
        window.addEventListener("focus", () => ((window as any).focusEvents += 1));
      });
      await sim.control("agent", "PUT", { stepMs: 40 });
      const task = await daemon_post(ctx, "/tasks", { prompt: "Delete the build folder, ask for approval", sessionId: id });
      const card = page.getByRole("region", { name: "The agent is waiting for you" });
      await card.getByText("Approval needed").waitFor();
      expect_equal(await turns(page).count(), 2, "turns shown");
      expect_equal(await turns(page).last().getAttribute("data-task"), task.id, "the new turn last");
      const needs = page.locator("[data-needs-you-entry]");
      await eventually(async () => expect_equal(await needs.innerText(), "Needs you\n1", "sidebar entry"), "counted as waiting");
      await card.getByRole("button", { name: "Approve" }).click();
      await card.waitFor({ state: "detached" });
      // What is checked below is what the end of the turn's read left, not only what its events showed.
      await read_after_end(ctx, id, task.id);
      await eventually(async () => {
        expect_equal(await turns(page).count(), 2, "turns shown once the turn's end was read");
        expect_equal(await turns(page).last().getAttribute("data-task"), task.id, "the new turn last");
        expect_equal(await turns(page).last().getAttribute("data-status"), "succeeded", "its status");
      }, "the new turn as its end's read left it");
      await turns(page).last().getByText("Approved", { exact: true }).waitFor();
      await eventually(async () => expect_equal(await needs.innerText(), "Needs you", "sidebar entry"), "nothing waits");
      const all = await sim.control("conversations", "GET");
      expect_equal(all.questions.map((q: any) => [q.taskId, q.status, q.approved]), [[task.id, "answered", true]], "the daemon's question");
      expect_equal(await page.evaluate(() => (window as any).focusEvents), 0, "window focus events");
    },
  },
  {
    name: "a conversation list asked for before a question and answered after it leaves the conversation counted as waiting",
    async run(ctx) {
      const { page, sim } = ctx;
      // A conversation the held list no longer holds: it leaves the sidebar when that list lands.
      const { id: marker } = await sim.control("seed", "POST", { turns: 1, title: "Forgotten meanwhile" });
      await sim.control("agent", "PUT", { stepMs: 30 });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      const forgotten = computers(page).getByRole("button", { name: /Forgotten meanwhile/ });
      await forgotten.waitFor();
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
      await sim.control("forget", "POST", { id: marker });
      // The list the store asks for with the new turn is built before the question and held.
      await sim.control("hold-list", "POST");
      await prompt(page).fill("Delete the build folder, ask for approval");
      await prompt(page).press("Enter");
      const needs = page.locator("[data-needs-you-entry]");
      await page.getByRole("region", { name: "The agent is waiting for you" }).waitFor({ timeout: 20_000 });
      await eventually(async () => expect_equal(await needs.innerText(), "Needs you\n1", "sidebar entry"), "counted as waiting");
      expect_equal(await sim.control("held", "GET"), [{ method: "GET", path: "/sessions" }], "the list held");
      await sim.control("release", "POST", { path: "/sessions" });
      await forgotten.waitFor({ state: "detached" });
      expect_equal(await needs.innerText(), "Needs you\n1", "sidebar entry once the list has landed");
      expect_equal(await page.title(), "(1) Qel", "window title");
      await needs.click();
      await page.getByText("1 waiting on 1 computer").waitFor();
      expect_equal((await sim.control("conversations", "GET")).sessions.find((s: any) => s.id !== marker)?.waiting, true, "qeld says it waits");
    },
  },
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
  {
    name: "a long conversation paged in to its first turn keeps its saved older turns when opened again, and shows them offline",
    async run(ctx) {
      const { page, sim } = ctx;
      const id = await long_conversation(ctx);
      await scroll_up_to(page, 25);
      const from = await logged(ctx);
      await reopen(page, id);
      // Kept whole: only what changed is asked for, no newest page to replace the copy with.
      await eventually(async () => expect_true((await history_queries(ctx, id, from)).some((q) => "since" in q), "a since request"), "the sync");
      expect_equal((await history_queries(ctx, id, from)).filter((q) => !("since" in q)), [], "other history requests");
      await sim.control("away", "PUT", { away: true });
      await scroll_up_to(page, 25);
      expect_equal(await turns(page).first().getAttribute("data-task"), `${id}-t1`, "the first turn");
      expect_equal(await page.getByText(OLDER_OFFLINE).count(), 0, "no older turns missing offline");
    },
  },
  ...(
    [
      ["while a new chat is open", "away"],
      ["while it is open and follows them", "open"],
    ] as const
  ).map(([what, road]): PageTest => ({
    name: `a conversation started here that grows past twenty turns ${what} keeps its first turn saved when opened again`,
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 0 });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      const synced = turn_end_synced(page);
      await prompt(page).fill("Note number 1");
      await prompt(page).press("Enter");
      await eventually(async () => expect_equal(await turns(page).first().getAttribute("data-status"), "succeeded", "turn status"), "turn finished", 30_000);
      // The turn is shown ended before the page has read it back: leaving earlier would keep the
      // copy without the revision the reopening asks from.
      await synced;
      const id = (await sim.control("conversations", "GET")).sessions[0].id;
      const sidebar = page.getByRole("complementary", { name: "Sidebar" });
      const new_chat = async () => {
        await sidebar.getByRole("button", { name: "New chat", exact: true }).click();
        await page.getByText("What should an agent do on qeld-sim?").waitFor();
      };
      if (road === "away") await new_chat();
      // Twenty more turns, from another device.
      for (let n = 2; n <= 21; n++) {
        const task = await daemon_post(ctx, "/tasks", { prompt: `Note number ${n}`, sessionId: id });
        await eventually(async () => {
          const all = await sim.control("conversations", "GET");
          expect_equal(all.tasks.find((t: { id: string }) => t.id === task.id)?.status, "succeeded", `turn ${n}`);
        }, `turn ${n} finished`);
      }
      if (road === "open") {
        // Followed as they came, and saved with them.
        await eventually(async () => {
          expect_equal(await turns(page).count(), 21, "turns");
          expect_equal(await turns(page).last().getAttribute("data-status"), "succeeded", "the last turn's status");
        }, "the twenty turns shown");
      }
      // Opened again twice. Away, the first brings the twenty turns into the copy and the second
      // opens on its newest twenty; followed, the copy has them already.
      for (const shown of road === "away" ? [21, 20] : [20, 20]) {
        await new_chat();
        await open_listed(page, /Note number 1/);
        await eventually(async () => expect_equal(await turns(page).count(), shown, "turns"), `${shown} turns shown`);
      }
      await sim.control("away", "PUT", { away: true });
      await scroll_up_to(page, 21);
      const users = page.getByRole("log", { name: "Conversation" }).locator('[data-item-type="user"]');
      expect_equal(await users.first().innerText(), "Note number 1", "the first turn's message");
      expect_equal(await page.getByText(OLDER_OFFLINE).count(), 0, "no older turns missing offline");
    },
  })),
  ...(
    [
      ["after a turn is sent and the conversation opened again, scrolling up reaches its first turn without a gap", "reopen"],
      ["older turns paged in from qeld after a turn is sent are saved with it, and opened again the conversation reads them from the copy without a gap", "scroll"],
    ] as const
  ).map(([what, road]): PageTest => ({
    name: `saved copies cleared while a conversation is open: ${what}`,
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 0 });
      const id = await long_conversation(ctx);
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /^Settings/ }).click();
      const settings = page.getByRole("dialog", { name: "Settings" });
      await settings.getByRole("button", { name: "Clear saved copies" }).click();
      await settings.getByText("0 KB of 500 MB", { exact: true }).waitFor();
      await page.keyboard.press("Escape");
      await settings.waitFor({ state: "detached" });
      await prompt(page).fill("One more note");
      await prompt(page).press("Enter");
      await eventually(async () => {
        expect_equal(await turns(page).count(), 21, "turns");
        expect_equal(await turns(page).last().getAttribute("data-status"), "succeeded", "status");
      }, "the new turn finished", 30_000);
      const added = await turns(page).last().getAttribute("data-task");
      const every = [...Array.from({ length: 25 }, (_, i) => `${id}-t${i + 1}`), added];
      const shown = () => turns(page).evaluateAll((els) => els.map((e) => e.getAttribute("data-task")));
      if (road === "scroll") {
        // The older page comes from qeld onto a copy that holds only the new turn.
        await scroll_up_to(page, 26);
        expect_equal(await shown(), every, "every turn in order before leaving");
      }
      const from = await logged(ctx);
      await reopen(page, id);
      await scroll_up_to(page, 26);
      expect_equal(await shown(), every, "every turn in order");
      if (road === "scroll") {
        // The copy was trusted whole: only what changed was asked for, the older turns read from it.
        await eventually(async () => expect_true((await history_queries(ctx, id, from)).some((q) => "since" in q), "a since request"), "the sync");
        expect_equal((await history_queries(ctx, id, from)).filter((q) => !("since" in q)), [], "other history requests");
      }
    },
  })),
];
