import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, seed_app_state, shell_double_commands, type Ctx, type PageTest } from "../lib.ts";
import { focus_window, one_finished_turn, prompt, turns } from "./conversation-sync.ts";
import { block } from "./sidebar.ts";

// Whether the selected computer answers, as every view shows it: the header's status, the sidebar's
// dot, the transcript's sync line and Send all read its Health, which anything that finds the
// computer silent asks at once. Its return takes back, without a click, what failed only because it
// could not be reached.

const status = (page: Page) => page.locator("[data-computer-status]");
const send_button = (page: Page) => page.getByRole("button", { name: "Send" });
const conversation = (page: Page) => page.getByRole("log", { name: "Conversation" });

/**
 * How long a cut stream or a failed request may take to show the computer offline: plenty for a
 * slow machine, and well short of Health's own poll, which alone would show it only later.
 */
const FOUND_MS = 15_000;
/** Health is read again after 2, 4, 8, then every 15 s while the computer does not answer. */
const RETURN_MS = 45_000;

/** The header, the sidebar's dot and the sync line all say offline, and the draft cannot be sent. */
async function shown_offline(page: Page, line: string): Promise<void> {
  await page.locator('[data-sync="offline"]').filter({ hasText: new RegExp(`^${line}$`) }).waitFor({ timeout: FOUND_MS });
  await status(page).and(page.locator('[data-computer-status="offline"]')).filter({ hasText: "Offline" }).waitFor({ timeout: FOUND_MS });
  await block(page, "qeld-sim").locator('[data-computer-state="offline"]').waitFor({ timeout: FOUND_MS });
  expect_true(await send_button(page).isDisabled(), "Send unavailable while offline");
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
      const { id } = await sim.control("seed", "POST", { turns: 1, title: "Remembered notes" });
      // The desktop app: the computer and its token outlive a start, unlike in the browser preview.
      await page.addInitScript(`(() => {
        const own = ${shell_double_commands(sim.token)};
        window.__QEL__ = {
          async invoke(cmd, args) {
            if (own[cmd]) return own[cmd](args);
            throw "unknown command " + cmd;
          },
          transformCallback: () => 1,
        };
      })();`);
      await seed_app_state(page, {
        machines: [{ id: "m1", name: "qeld-sim", addresses: [{ id: "a1", url: sim.url }] }],
        activeMachineId: "m1",
        savedSessions: { m1: id },
      });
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
    name: "reachability: a window focus while a recovery is asking for the list is kept: the conversation is asked for again and shows the computer gone meanwhile",
    async run(ctx) {
      const { page, sim } = ctx;
      // The turn stops after its first words, so that it ends only once the send's own recovery is done.
      await sim.control("agent", "PUT", { stepMs: 0, hold: true });
      await pair_in_preview_and_send(ctx, "Write a haiku about rain");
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
      await sim.control("away", "PUT", { away: true });
      await focus_window(page);
      await sim.control("release", "POST", { path: "/sessions" });
      await page.locator('[data-sync="offline"]').waitFor({ timeout: FOUND_MS });
      await eventually(async () => expect_true(asked.length > 0, "the conversation asked for after the focus"), "the focus followed");
    },
  },
];

async function pair_in_preview_and_send(ctx: Ctx, text: string): Promise<void> {
  await pair_in_preview(ctx.context, ctx.page, ctx.app, ctx.sim);
  await prompt(ctx.page).fill(text);
  await prompt(ctx.page).press("Enter");
}
