import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, seed_app_state, as_desktop_app, type Ctx, type PageTest } from "../lib.ts";
import { daemon_post, focus_window, one_finished_turn, prompt, turns } from "./conversation-sync.ts";
import { block, daemon } from "./sidebar.ts";

// Whether the selected computer answers, as every view shows it: the header's status, the sidebar's
// dot, the transcript's sync line and Send all read its Health, which anything that finds the
// computer silent asks at once. Its return takes back, without a click, what failed only because it
// could not be reached.

const status = (page: Page) => page.locator("[data-computer-status]");
const send_button = (page: Page) => page.getByRole("button", { name: "Send", exact: true });
const conversation = (page: Page) => page.getByRole("log", { name: "Conversation" });

/**
 * How long a cut stream or a failed request may take to show the computer offline: plenty for a
 * slow machine, and well short of Health's own poll, which alone would show it only later.
 */
const FOUND_MS = 15_000;
/** Health is read again after 2, 4, 8, then every 12 s while the computer does not answer. */
const RETURN_MS = 45_000;

/**
 * A computer that takes connections and answers nothing: its stream is given up after 30 s of
 * silence (twice its keep-alives' gap) and Health after 8 s; plenty beyond that for a slow machine.
 */
const SILENT_MS = 80_000;

/** The sync line, the header and the sidebar's dot all say offline, and the draft cannot be sent. */
async function shown_offline(page: Page, line: string, timeout = FOUND_MS): Promise<void> {
  await page.locator('[data-sync="offline"]').filter({ hasText: new RegExp(`^${line}$`) }).waitFor({ timeout });
  await status(page).and(page.locator('[data-computer-status="offline"]')).filter({ hasText: "Offline" }).waitFor({ timeout });
  await block(page, "qeld-sim").locator('[data-computer-state="offline"]').waitFor({ timeout });
  expect_true(await send_button(page).isDisabled(), "Send unavailable while offline");
}

/** The sync line, the header and the sidebar's dot are back, and the draft can be sent. */
async function shown_online(page: Page): Promise<void> {
  await page.locator('[data-sync="offline"]').waitFor({ state: "detached", timeout: RETURN_MS });
  await eventually(async () => {
    expect_true((await status(page).getAttribute("data-computer-status")) !== "offline", "the header online");
    expect_true((await block(page, "qeld-sim").locator('[data-computer-state="offline"]').count()) === 0, "the sidebar's dot online");
    expect_true(await send_button(page).isEnabled(), "Send enabled");
  }, "back online");
}

const needs_you = (page: Page) => page.locator("[data-needs-you-entry]");

/**
 * The desktop app, paired with the sim, remembering a conversation of one turn: the computer and
 * its token outlive a start, unlike in the browser preview. Gives the conversation's id.
 */
async function remembered_in_desktop_app({ page, sim }: Ctx): Promise<string> {
  const { id } = await sim.control("seed", "POST", { turns: 1, title: "Remembered notes" });
  await as_desktop_app(page, sim.token);
  await seed_app_state(page, {
    machines: [{ id: "m1", name: "qeld-sim", addresses: [{ id: "a1", url: sim.url }] }],
    activeMachineId: "m1",
    savedSessions: { m1: id },
  });
  return id;
}

const new_chat = async (page: Page) => {
  await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
  await page.getByText("What should an agent do on qeld-sim?").waitFor();
};

/**
 * Holds the page's next request to `path` in the browser: `sent` once the page has made it, and
 * `go` lets it on to the network as it is then. So a request can leave just as the computer goes.
 */
export async function hold_in_page(page: Page, method: string, path: string): Promise<{ sent: Promise<void>; go: () => Promise<void> }> {
  let go!: () => Promise<void>;
  const sent = new Promise<void>((made) => {
    void page.route(
      (url) => url.pathname === path,
      async (route) => {
        if (route.request().method() !== method) return route.fallback();
        const released = new Promise<void>((r) => (go = async () => r()));
        made();
        await released;
        await route.continue();
      },
      { times: 1 },
    );
  });
  return { sent, go: () => go() };
}

/**
 * Notes, with the page's clock, every change of what the window says about the selected computer
 * (the header's status, the sidebar's dot and fold, the sync line) as the window commits it, so a
 * state that shows only for a moment between two looks from here is still seen. Page source.
 */
const VOICE = `(() => {
  if (window.__voice) return;
  const read = () => {
    const status = document.querySelector("[data-computer-status]");
    const block = document.querySelector("section[data-computer]");
    const dot = block && block.querySelector("[data-computer-state]");
    const fold = block && block.querySelector("button[aria-expanded]");
    const sync = document.querySelector("[data-sync]");
    return {
      status: status ? status.getAttribute("data-computer-status") + ": " + status.textContent : null,
      dot: dot ? dot.getAttribute("data-computer-state") : null,
      expanded: fold ? fold.getAttribute("aria-expanded") : null,
      sync: sync ? sync.getAttribute("data-sync") + ": " + sync.textContent : null,
    };
  };
  const voice = (window.__voice = { read, changes: [] });
  const note = () => {
    const now = read();
    const last = voice.changes[voice.changes.length - 1];
    if (!last || JSON.stringify(last.state) !== JSON.stringify(now)) voice.changes.push({ at: Date.now(), state: now });
  };
  new MutationObserver(note).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  note();
})()`;

interface Voice {
  status: string | null;
  dot: string | null;
  expanded: string | null;
  sync: string | null;
}

const voice_now = (page: Page) => page.evaluate("window.__voice.read()") as Promise<Voice>;
const offline_everywhere = (s: Voice) =>
  !!s.status?.startsWith("offline: ") && s.status.includes("Offline") && s.dot === "offline" && !!s.sync?.startsWith("offline: ");

/** Waits until the header, the sidebar's dot and the sync line all read Offline. */
async function offline_in_all(page: Page, timeout: number): Promise<void> {
  await eventually(async () => expect_true(offline_everywhere(await voice_now(page)), "Offline in the header, the sidebar and the sync line"), "offline everywhere", timeout);
}

/**
 * Everything the window showed from the first moment it read Offline everywhere until now: Offline
 * in the header, the sidebar and the sync line each time, the selected computer's list unfolded.
 */
async function one_voice(page: Page): Promise<void> {
  // The changes of the frames up to now are noted first.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const noted = (await page.evaluate("window.__voice.changes")) as { at: number; state: Voice }[];
  const from = noted.findIndex((c) => offline_everywhere(c.state));
  expect_true(from >= 0, "a moment of Offline everywhere");
  const odd = noted.slice(from).filter((c) => !offline_everywhere(c.state) || c.state.expanded !== "true");
  expect_equal(odd.map((c) => c.state), [], "what the window showed besides Offline everywhere with the computer unfolded");
}

/** Counts the page's requests whose path `match` accepts: made, and ended without an answer. */
function count_requests(page: Page, match: (path: string) => boolean): { made: () => number; failed: () => number } {
  let made = 0;
  let failed = 0;
  page.on("request", (r) => void (match(new URL(r.url()).pathname) && made++));
  page.on("requestfailed", (r) => void (match(new URL(r.url()).pathname) && failed++));
  return { made: () => made, failed: () => failed };
}

export const reachability_tests: PageTest[] = [
  ...(
    [
      ["while a new chat is shown", "new", "Offline"],
      ["while a conversation is open", "open", "Offline · showing saved copy"],
    ] as const
  ).map(([what, road, line]): PageTest => ({
    name: `reachability: a computer stopped ${what} reads offline at once in the header, the sidebar and the sync line, and takes no message`,
    async run(ctx) {
      const { page, sim } = ctx;
      await one_finished_turn(ctx);
      if (road === "new") await new_chat(page);
      await prompt(page).fill("And one about snow");
      expect_true(await send_button(page).isEnabled(), "Send enabled before the stop");
      await sim.control("away", "PUT", { away: true });
      await shown_offline(page, line);
    },
  })),
  {
    name: "reachability: a message sent as its computer goes fails in words, and the computer's return takes the error back with the draft kept",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await one_finished_turn(ctx);
      await prompt(page).fill("And one about snow");
      const request = await hold_in_page(page, "POST", "/tasks");
      await prompt(page).press("Enter");
      await request.sent;
      await sim.control("away", "PUT", { away: true });
      await request.go();
      const error = conversation(page).getByRole("alert");
      await eventually(async () => expect_equal(await error.innerText(), "qeld-sim is not reachable. Your message was not sent.", "the error"), "the send failed");
      await shown_offline(page, "Offline · showing saved copy");
      await sim.control("away", "PUT", { away: false });
      await error.waitFor({ state: "detached", timeout: RETURN_MS });
      expect_equal(await prompt(page).inputValue(), "And one about snow", "the draft");
      await eventually(async () => expect_true(await send_button(page).isEnabled(), "Send enabled"), "sending possible again");
      expect_equal((await sim.control("conversations", "GET")).tasks.length, 1, "turns on the daemon");
    },
  },
  {
    name: "reachability: a window started before its computer's daemon says it is not reachable, then lists and opens the remembered conversation when it answers",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, app, sim } = ctx;
      const id = await remembered_in_desktop_app(ctx);
      await sim.control("away", "PUT", { away: true });
      await page.goto(app + "/");
      await page.getByRole("main").getByText("qeld-sim is not reachable.", { exact: true }).waitFor();
      await sim.control("away", "PUT", { away: false });
      await block(page, "qeld-sim").getByRole("button", { name: /Remembered notes/ }).waitFor({ timeout: RETURN_MS });
      await turns(page).and(page.locator(`[data-task="${id}-t1"]`)).waitFor();
      expect_equal(await page.getByRole("main").getByText("is not reachable").count(), 0, "the error gone");
    },
  },
  {
    name: "reachability: a computer that takes connections and answers nothing reads offline, and its thaw brings it back",
    timeoutMs: 180_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await one_finished_turn(ctx);
      await prompt(page).fill("And one about snow");
      await sim.control("freeze", "PUT", { frozen: true });
      await shown_offline(page, "Offline · showing saved copy", SILENT_MS);
      await sim.control("freeze", "PUT", { frozen: false });
      await shown_online(page);
    },
  },
  ...(
    [
      ["its thaw shows the message's one turn and lets go of the draft", "thaw"],
      ["after a restart that dropped it, Send again sends it once", "restart"],
    ] as const
  ).map(([what, road]): PageTest => ({
    name: `reachability: a message sent to a computer that answers nothing is not confirmed and held; ${what}`,
    timeoutMs: 180_000,
    async run(ctx) {
      const { page, sim } = ctx;
      const text = "And one about snow";
      await one_finished_turn(ctx);
      await prompt(page).fill(text);
      await sim.control("freeze", "PUT", { frozen: true });
      await prompt(page).press("Enter");
      // The send's own time-out is 30 s.
      const error = conversation(page).getByRole("alert");
      await error.filter({ hasText: /^qeld-sim did not answer in time\. Your message is not confirmed yet\.$/ }).waitFor({ timeout: SILENT_MS });
      expect_equal(await prompt(page).inputValue(), text, "the draft kept");
      expect_true(await send_button(page).isDisabled(), "Send held while the message is not confirmed");
      if (road === "thaw") await sim.control("freeze", "PUT", { frozen: false });
      else {
        await sim.control("restart", "POST", {});
        // A daemon that answers and shows no turn may still be starting it: the message stays not
        // confirmed, and sending it again is the user's own choice.
        await page.locator('[data-sync="offline"]').waitFor({ state: "detached", timeout: RETURN_MS });
        expect_true(await send_button(page).isDisabled(), "Send held after the restart");
        await eventually(async () => {
          await conversation(page).getByRole("button", { name: "Send again" }).click({ timeout: 1000 });
          expect_equal((await sim.control("conversations", "GET")).tasks.length, 2, "turns on the daemon");
        }, "sent again", RETURN_MS);
      }
      await eventually(async () => {
        expect_equal(await turns(page).count(), 2, "turns");
        expect_equal(await prompt(page).inputValue(), "", "the draft");
        expect_equal(await error.count(), 0, "errors shown");
      }, "the message settled", RETURN_MS);
      // Its text as the turn holds it: a block of turns that has just ended is skipped from layout
      // (content-visibility) until the next frame finds it on screen, and innerText reads "" then.
      expect_equal(await turns(page).last().locator('[data-role="user"]').textContent(), text, "the new turn's message");
      const all = await sim.control("conversations", "GET");
      expect_equal(all.tasks.filter((t: { prompt: string }) => t.prompt === text).length, 1, "turns of that message on the daemon");
    },
  })),
  ...(
    [
      ["Retry", "pressed while the computer answers nothing, then its thaw brings the turn"],
      ["Send again", "pressed after a restart that dropped the message"],
    ] as const
  ).map(([button, how]): PageTest => ({
    name: `reachability: a not-confirmed message's notice that goes as its turn arrives, with the focus on its ${button} (${how}), hands the focus to the composer`,
    timeoutMs: 180_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await one_finished_turn(ctx);
      await prompt(page).fill("And one about snow");
      await sim.control("freeze", "PUT", { frozen: true });
      await prompt(page).press("Enter");
      const notice = conversation(page).getByRole("alert").filter({ hasText: /Your message is not confirmed yet\.$/ });
      await notice.waitFor({ timeout: SILENT_MS });
      const focused = () => page.evaluate(() => document.activeElement?.textContent ?? "");
      const reach = async () => {
        for (let i = 0; i < 10 && (await focused()) !== button; i++) await page.keyboard.press("Shift+Tab");
        expect_equal(await focused(), button, `${button} reached with the keyboard`);
      };
      if (button === "Retry") {
        await reach();
        await page.keyboard.press("Enter");
        // The retry runs against the frozen computer and ends; the message is still not confirmed.
        const retry = conversation(page).getByRole("button", { name: "Retry" });
        await eventually(async () => expect_equal(await retry.getAttribute("aria-busy"), "false", "Retry busy"), "the retry ended", SILENT_MS);
        expect_equal(await focused(), "Retry", "the focus still on Retry");
        await sim.control("freeze", "PUT", { frozen: false });
      } else {
        await sim.control("restart", "POST", {});
        await page.locator('[data-sync="offline"]').waitFor({ state: "detached", timeout: RETURN_MS });
        await eventually(async () => {
          await reach();
          await page.keyboard.press("Enter");
          expect_equal((await sim.control("conversations", "GET")).tasks.length, 2, "turns on the daemon");
        }, "sent again from the keyboard", RETURN_MS);
      }
      await eventually(async () => expect_equal(await turns(page).count(), 2, "turns"), "the turn arrived", RETURN_MS);
      await notice.waitFor({ state: "detached" });
      expect_true(await prompt(page).evaluate((e) => e === document.activeElement), "the focus on the composer");
      await page.keyboard.type("Next");
      expect_equal(await prompt(page).inputValue(), "Next", "typed keys in the composer");
    },
  })),
  ...(
    [
      ["a daemon that sends every new event to a resumed stream", false],
      ["a daemon that sends a resumed stream only events above its after", true],
    ] as const
  ).map(([form, liveAfter]): PageTest => ({
    name: `reachability: a restarted daemon's list is read again (${form}): a conversation started meanwhile elsewhere shows, one it no longer has leaves Needs you`,
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("config", "PUT", { liveAfter });
      await sim.control("agent", "PUT", { stepMs: 0 });
      const waited = await daemon_post(ctx, "/tasks", { prompt: "Delete the build folder, ask for approval" });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await new_chat(page);
      await eventually(async () => expect_equal(await needs_you(page).innerText(), "Needs you\n1", "sidebar entry"), "counted as waiting");
      // A daemon that has run a while: the window's stream resumes after an id that the restarted
      // daemon's events stay below, so none of those it keeps reaches the window. The rename, last,
      // shows that the window has them all.
      for (let n = 0; n < 100; n++) await sim.control("events", "POST", { event: "note", data: { n } });
      await daemon(sim, "PATCH", `/sessions/${waited.sessionId}`, { title: "Old notes" });
      await block(page, "qeld-sim").getByRole("button", { name: /Old notes/ }).waitFor();
      await sim.control("forget", "POST", { id: waited.sessionId });
      // The stream opens again only once the other device's conversation has run its turn: what
      // shows it then is the list read as the stream opens.
      await sim.control("hold", "POST", { path: "/events", method: "GET" });
      await sim.control("restart", "POST", {});
      await eventually(async () => expect_equal(await sim.control("held", "GET"), [{ method: "GET", path: "/events" }], "held"), "the stream asked again");
      const started = await daemon_post(ctx, "/tasks", { prompt: "Write a haiku about snow" });
      await eventually(async () => {
        const all = await sim.control("conversations", "GET");
        expect_equal(all.tasks.find((t: { id: string }) => t.id === started.id)?.status, "succeeded", "its turn");
      }, "the other device's turn finished");
      await sim.control("release", "POST", { path: "/events" });
      await block(page, "qeld-sim").locator(`[data-session="${started.sessionId}"]`).waitFor();
      await eventually(async () => expect_equal(await needs_you(page).innerText(), "Needs you", "sidebar entry"), "nothing waits");
      expect_equal(await page.title(), "Qel", "window title");
    },
  })),
  {
    name: "reachability: a daemon whose event ids went back has its list read again then, even after the list read as the stream opened",
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 0 });
      const waited = await daemon_post(ctx, "/tasks", { prompt: "Delete the build folder, ask for approval" });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await new_chat(page);
      await eventually(async () => expect_equal(await needs_you(page).innerText(), "Needs you\n1", "sidebar entry"), "counted as waiting");
      for (let n = 0; n < 100; n++) await sim.control("events", "POST", { event: "note", data: { n } });
      await daemon(sim, "PATCH", `/sessions/${waited.sessionId}`, { title: "Old notes" });
      await block(page, "qeld-sim").getByRole("button", { name: /Old notes/ }).waitFor();
      // The restarted daemon still has the conversation when the stream opens and the list is
      // read; it loses it only afterwards, without an event.
      await sim.control("hold", "POST", { path: "/events", method: "GET" });
      await sim.control("restart", "POST", {});
      await eventually(async () => expect_equal(await sim.control("held", "GET"), [{ method: "GET", path: "/events" }], "held"), "the stream asked again");
      let lists = 0;
      page.on("requestfinished", (r) => void (r.method() === "GET" && new URL(r.url()).pathname === "/sessions" && lists++));
      const asked = async () => ((await sim.control("requests", "GET")) as { method: string; path: string }[]).filter((r) => r.method === "GET" && r.path === "/sessions").length;
      const before = await asked();
      await sim.control("release", "POST", { path: "/events" });
      // Every list the window asks for as the stream opens has reached it before the loss.
      await eventually(async () => expect_true((await asked()) > before, "a list asked"), "the list read as the stream opened");
      await eventually(async () => {
        const all = await asked();
        await page.waitForTimeout(500);
        expect_equal(await asked(), all, "lists asked meanwhile");
        expect_true(lists >= all - before, "every list asked answered");
      }, "the lists answered");
      expect_equal(await needs_you(page).innerText(), "Needs you\n1", "sidebar entry after the list");
      await sim.control("forget", "POST", { id: waited.sessionId });
      // The first event of the new process has an id far below the last one the window saw.
      const started = await daemon_post(ctx, "/tasks", { prompt: "Write a haiku about snow" });
      await block(page, "qeld-sim").locator(`[data-session="${started.sessionId}"]`).waitFor();
      await eventually(async () => expect_equal(await needs_you(page).innerText(), "Needs you", "sidebar entry"), "nothing waits");
      await block(page, "qeld-sim").getByRole("button", { name: /Old notes/ }).waitFor({ state: "detached" });
    },
  },
  {
    name: "reachability: an event stream whose connection was lost on the way without closing is given up once its keep-alives stop, and what came meanwhile shows",
    timeoutMs: 150_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 0 });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await new_chat(page);
      await eventually(async () => expect_equal((await sim.control("info", "GET")).streams, 1, "open streams"), "the stream open");
      // Its silence counts once a keep-alive followed the greeting: the first comes 15 s after it.
      await page.waitForTimeout(16_000);
      expect_equal((await sim.control("stall", "POST")).stalled, 1, "streams stalled");
      const started = await daemon_post(ctx, "/tasks", { prompt: "Write a haiku about rain" });
      // Keep-alives came every 15 s: the stream is given up after twice that without any.
      await block(page, "qeld-sim").locator(`[data-session="${started.sessionId}"]`).waitFor({ timeout: SILENT_MS });
      const streams = (await sim.control("requests", "GET")).filter((r: { path: string }) => r.path === "/events");
      expect_equal(streams.length, 2, "stream requests");
      expect_true((await status(page).getAttribute("data-computer-status")) !== "offline", "the computer never shown offline");
    },
  },
  {
    name: "reachability: a Health read slower than its time-out while a turn streams in leaves the computer online",
    timeoutMs: 120_000,
    async run(ctx) {
      const { page, sim } = ctx;
      // A reply a word a second: the turn's stream brings bytes all through the Health read.
      await sim.control("agent", "PUT", { stepMs: 1000 });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await prompt(page).fill("Explain what a haiku is, with steps");
      await prompt(page).press("Enter");
      await eventually(async () => expect_equal(await turns(page).first().getAttribute("data-status"), "running", "turn status"), "turn running", 30_000);
      await sim.control("delay", "POST", { path: "/health", ms: 12_000, times: -1 });
      await status(page).click();
      const popover = page.getByRole("dialog");
      await popover.getByRole("button", { name: "Check again" }).click();
      await page.keyboard.press("Escape");
      // Past the read's 8 s time-out, and a little more.
      const end = Date.now() + 11_000;
      while (Date.now() < end) {
        expect_true((await status(page).getAttribute("data-computer-status")) !== "offline", "the header online");
        await page.waitForTimeout(250);
      }
      expect_equal(await turns(page).first().getAttribute("data-status"), "running", "the turn still streaming");
      expect_true((await sim.control("requests", "GET")).filter((r: { path: string }) => r.path === "/health").length >= 2, "Health read again");
    },
  },
  {
    name: "reachability: a daemon without keep-alives whose event stream was lost on the way while it was frozen gets a new stream once it is back",
    timeoutMs: 150_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("config", "PUT", { keepAlive: false });
      await sim.control("agent", "PUT", { stepMs: 0 });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await new_chat(page);
      await eventually(async () => expect_equal((await sim.control("info", "GET")).streams, 1, "open streams"), "the stream open");
      expect_equal((await sim.control("stall", "POST")).stalled, 1, "streams stalled");
      await sim.control("freeze", "PUT", { frozen: true });
      await eventually(async () => expect_equal(await status(page).getAttribute("data-computer-status"), "offline", "the header"), "offline", SILENT_MS);
      await sim.control("freeze", "PUT", { frozen: false });
      await eventually(async () => expect_true((await status(page).getAttribute("data-computer-status")) !== "offline", "the header online"), "back", RETURN_MS);
      // Started once the return's own reads are done: only a live stream can bring it.
      await page.waitForTimeout(3_000);
      const started = await daemon_post(ctx, "/tasks", { prompt: "Write a haiku about fog" });
      await block(page, "qeld-sim").locator(`[data-session="${started.sessionId}"]`).waitFor({ timeout: FOUND_MS });
    },
  },
  {
    name: "reachability: a daemon that sends no keep-alive comments keeps its quiet event stream open, and its events still come",
    timeoutMs: 120_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("config", "PUT", { keepAlive: false });
      await sim.control("agent", "PUT", { stepMs: 0 });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await new_chat(page);
      await eventually(async () => expect_equal((await sim.control("info", "GET")).streams, 1, "open streams"), "the stream open");
      // Well beyond the 28 s a stream with keep-alives may stay silent.
      await page.waitForTimeout(40_000);
      const started = await daemon_post(ctx, "/tasks", { prompt: "Write a haiku about rain" });
      await block(page, "qeld-sim").locator(`[data-session="${started.sessionId}"]`).waitFor();
      const log: { path: string }[] = await sim.control("requests", "GET");
      expect_equal(log.filter((r) => r.path === "/events").length, 1, "stream requests");
    },
  },
  {
    name: "reachability: a window focus while a recovery is asking for the list is kept: the conversation is asked for again once it ends and finds the computer gone",
    async run(ctx) {
      const { page, sim } = ctx;
      // The turn stops after its first words, so that it ends only once the send's own recovery is done.
      await sim.control("agent", "PUT", { stepMs: 0, hold: true });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await prompt(page).fill("Write a haiku about rain");
      await prompt(page).press("Enter");
      await eventually(async () => {
        const log: { method: string; path: string }[] = await sim.control("requests", "GET");
        const sent = log.findIndex((r) => r.method === "POST" && r.path === "/tasks");
        expect_true(sent >= 0 && log.slice(sent).some((r) => r.method === "GET" && r.path === "/sessions"), "a list after the send");
      }, "the send's recovery listed");
      await sim.control("hold", "POST", { path: "/sessions", method: "GET" });
      await sim.control("agent", "PUT", { hold: false });
      await eventually(async () => expect_equal(await sim.control("held", "GET"), [{ method: "GET", path: "/sessions" }], "held"), "the turn end's list held");
      const id: string = (await sim.control("conversations", "GET")).sessions[0].id;
      const asked: string[] = [];
      page.on("request", (r) => void (new URL(r.url()).pathname === `/sessions/${id}/history` && asked.push(r.url())));
      // The focus comes while that recovery waits for its list, which the computer's going then cuts.
      await focus_window(page);
      await sim.control("away", "PUT", { away: true });
      await page.locator('[data-sync="offline"]').waitFor({ timeout: FOUND_MS });
      await eventually(async () => expect_true(asked.length > 0, "the conversation asked for after the focus"), "the focus followed");
    },
  },
  {
    name: "reachability: with a turn running, a computer that refuses connections reads Offline alike in the header, the sidebar and the sync line at every attempt of the turn's stream, which asks nothing more until the computer is back; the open conversation's row stays in sight",
    timeoutMs: 120_000,
    async run(ctx) {
      const { page, sim } = ctx;
      const id = await one_finished_turn(ctx);
      // The turn stops after its first words until the test lets it go on.
      await sim.control("agent", "PUT", { stepMs: 0, hold: true });
      await prompt(page).fill("Write a haiku about snow");
      await prompt(page).press("Enter");
      await turns(page).nth(1).and(page.locator('[data-status="running"]')).waitFor();
      const task: string = (await sim.control("conversations", "GET")).tasks.find((t: { status: string }) => t.status === "running").id;
      const stream = count_requests(page, (path) => path === `/tasks/${task}/events`);
      const asked = count_requests(page, (path) => path === `/sessions/${id}/history`);
      await page.evaluate(VOICE);
      await sim.control("away", "PUT", { away: true });
      await offline_in_all(page, FOUND_MS);
      const [attempts, reads] = [stream.failed(), asked.made()];
      // The stream tries again after 1, 2 and 4 s (or sooner), each attempt refused.
      await eventually(async () => expect_true(stream.failed() >= attempts + 3, "three more attempts of the turn's stream"), "the stream's attempts", 30_000);
      await one_voice(page);
      expect_equal(asked.made(), reads, "reads of the conversation while it is known to be away");
      expect_true(await block(page, "qeld-sim").locator(`[data-session="${id}"]`).isVisible(), "the open conversation's row in the sidebar");

      await sim.control("away", "PUT", { away: false });
      await sim.control("agent", "PUT", { hold: false });
      await eventually(async () => {
        expect_equal(await turns(page).nth(1).getAttribute("data-status"), "succeeded", "the turn");
        const now = await voice_now(page);
        expect_equal([now.sync, now.dot], [null, "success"], "the sync line and the sidebar's dot");
      }, "the turn ended once the computer was back", RETURN_MS);
    },
  },
  {
    name: "reachability: a conversation without a saved copy opened while its computer is away loads on its return, and that answer takes the header, the sidebar and the sync line out of Offline before any Health read does",
    timeoutMs: 150_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await one_finished_turn(ctx);
      await sim.control("agent", "PUT", { stepMs: 0 });
      // Started elsewhere and never opened here: this device has no copy of it.
      const other = await daemon_post(ctx, "/tasks", { prompt: "Write a haiku about fog" });
      const row = block(page, "qeld-sim").locator(`[data-session="${other.sessionId}"] button`).first();
      await row.waitFor();
      await page.evaluate(VOICE);
      await sim.control("away", "PUT", { away: true });
      await block(page, "qeld-sim").locator('[data-computer-state="offline"]').waitFor({ timeout: FOUND_MS });
      if ((await row.count()) === 0) await block(page, "qeld-sim").locator("button[aria-expanded]").first().click();
      await row.click();
      await conversation(page).getByRole("alert").filter({ hasText: "isn't saved on this device" }).waitFor();
      await offline_in_all(page, FOUND_MS);

      // Back, with every Health read of the return slower than its time-out: only the answer to
      // the conversation's own read can tell the window that the computer is there.
      // A Health read ends by its answer or by its time-out (8 s); one cut while the computer is
      // away, or given up for a newer read, has read nothing.
      const ended: string[] = [];
      const started = new Map<unknown, number>();
      page.on("request", (r) => void (new URL(r.url()).pathname === "/health" && started.set(r, Date.now())));
      page.on("requestfinished", (r) => void (started.has(r) && ended.push("answered")));
      page.on("requestfailed", (r) => void (started.has(r) && Date.now() - started.get(r)! >= 7_000 && ended.push("timed out")));
      await sim.control("delay", "POST", { path: "/health", ms: 60_000, times: -1 });
      await sim.control("away", "PUT", { away: false });
      const retry = conversation(page).getByRole("button", { name: "Retry" });
      await eventually(async () => {
        if (await retry.count()) await retry.click({ timeout: 1000 }).catch(() => undefined);
        expect_equal(await turns(page).count(), 1, "turns shown");
      }, "the conversation loaded", RETURN_MS);
      await eventually(async () => {
        const now = await voice_now(page);
        expect_equal([now.status?.startsWith("offline"), now.dot, now.sync], [false, "success", null], "the header, the sidebar's dot and the sync line");
      }, "online everywhere");
      expect_equal(ended, [], "Health reads of the return ended");
    },
  },
  {
    name: "reachability: a window focus while the computer answers nothing keeps the sync line at Offline with the header and the sidebar, and the thaw brings all three back",
    timeoutMs: 180_000,
    async run(ctx) {
      const { page, sim } = ctx;
      const id = await one_finished_turn(ctx);
      await prompt(page).fill("And one about snow");
      await page.evaluate(VOICE);
      await sim.control("freeze", "PUT", { frozen: true });
      await offline_in_all(page, SILENT_MS);
      const asked = count_requests(page, (path) => path === `/sessions/${id}/history`);
      // The focus asks the conversation again; the frozen computer holds that read.
      await focus_window(page);
      await eventually(async () => expect_true(asked.made() > 0, "the conversation asked for"), "the focus followed");
      await one_voice(page);
      await sim.control("freeze", "PUT", { frozen: false });
      await shown_online(page);
    },
  },
  {
    name: "reachability: a window started while its computer sleeps reads Offline in the header, the sidebar and the sync line from its first failed Health read on, also while each next read is on its way",
    timeoutMs: 120_000,
    async run(ctx) {
      const { page, app, sim } = ctx;
      const id = await remembered_in_desktop_app(ctx);
      await page.addInitScript(VOICE);
      const health = count_requests(page, (path) => path === "/health");
      await sim.control("freeze", "PUT", { frozen: true });
      await page.goto(app + "/");
      // The first read is given up after 8 s; the next leaves 2 s later and is given up in turn.
      await offline_in_all(page, SILENT_MS);
      const failed = health.failed();
      await eventually(async () => expect_true(health.failed() > failed, "the next Health read given up"), "the next Health read", SILENT_MS);
      await one_voice(page);
      await sim.control("freeze", "PUT", { frozen: false });
      await turns(page).and(page.locator(`[data-task="${id}-t1"]`)).waitFor({ timeout: RETURN_MS });
      await eventually(async () => expect_equal((await voice_now(page)).dot, "success", "the sidebar's dot"), "back online", RETURN_MS);
    },
  },
  {
    // Each return sets off reads of its own (the stream opened again, Health, the lists); with its
    // Health refused at once and the rest answered, the window found the computer silent and back
    // again by its own reads, hundreds of times a second.
    name: "reachability: a computer whose Health is refused while it answers everything else is not asked in a loop after its return, nor after a window focus",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await one_finished_turn(ctx);
      await sim.control("away", "PUT", { away: true });
      await shown_offline(page, "Offline · showing saved copy");
      await page.route(/\/health(\?|$)/, (route) => route.abort("connectionreset"));
      const asked = async () => (await sim.control("requests", "GET")).filter((r: { path: string }) => r.path !== "/health").length;
      await sim.control("away", "PUT", { away: false });
      // The computer's return shows in the transcript's reads.
      await eventually(async () => expect_true((await asked()) > 0, "a read answered"), "the return", RETURN_MS);
      let before = await asked();
      await page.waitForTimeout(10_000);
      const after_return = (await asked()) - before;
      before = await asked();
      await focus_window(page);
      await page.waitForTimeout(10_000);
      const after_focus = (await asked()) - before;
      console.log(`     requests in 10 s: after the return ${after_return}, after a focus ${after_focus}`);
      // Paced like Health's back-off, a few returns in 10 s, each with a handful of reads.
      expect_true(after_return < 40, `requests in the 10 s after the return: ${after_return}`);
      expect_true(after_focus < 40, `requests in the 10 s after a focus: ${after_focus}`);
    },
  },
];
