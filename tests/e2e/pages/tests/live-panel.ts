import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, stored_app_state, type Ctx, type PageTest } from "../lib.ts";

// The side panel in the app (browser preview) against the simulated daemon: the screen, the
// Activity list of the open conversation and its Details.

const NO_DESKTOP = "No desktop yet — it starts with the conversation's first turn";

/** Paired, with the side panel open; answers the panel. */
async function open_panel(ctx: Ctx) {
  await ctx.sim.control("live", "PUT", { webrtc: "off" });
  await pair_in_preview(ctx.context, ctx.page, ctx.app, ctx.sim);
  await ctx.page.keyboard.press("Control+Shift+B");
  const panel = ctx.page.getByRole("complementary", { name: "Side panel" });
  await panel.waitFor();
  return panel;
}

async function send(page: Page, text: string): Promise<void> {
  const box = page.getByRole("textbox", { name: "Task prompt" });
  await box.fill(text);
  await box.press("Enter");
}

/** The Activity list's rows as text, and which of them show the running spinner. */
const step_rows = (page: Page) =>
  page.locator("[data-activity-list] li").evaluateAll((rows) =>
    rows.map((r) => ({ id: r.getAttribute("data-step"), text: r.textContent, running: !!r.querySelector('[aria-label="Running"]') })),
  );

/**
 * Every point along the full-window title bar, at its top edge and its middle, is a control or an
 * element the shell drags the window by (it takes only presses on a marked element itself).
 */
async function expect_title_bar_drags(page: Page, what: string) {
  const misses = await page.getByRole("region", { name: /screen$/ }).evaluate((section) => {
    const bar = section.firstElementChild!.getBoundingClientRect();
    const out: string[] = [];
    for (const y of [bar.top + 1, bar.top + bar.height / 2]) {
      for (let x = bar.left + 1; x < bar.right; x += 6) {
        const at = document.elementFromPoint(x, y);
        if (!at || at.closest("button") || at.hasAttribute("data-qel-drag-region")) continue;
        out.push(`${Math.round(x)},${Math.round(y)}: <${at.tagName.toLowerCase()} class="${at.getAttribute("class")}">`);
      }
    }
    return [bar.top, out] as const;
  });
  expect_equal(misses, [0, []], `${what}: the title bar at the window's top, nothing in it that neither acts nor drags`);
}

export const live_panel_tests: PageTest[] = [
  {
    name: "side panel: snapshots while asleep, waking, control, remembered transport and sleep",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, sim } = ctx;
      const panel = await open_panel(ctx);
      const screen = panel.getByRole("region", { name: /screen$/ });
      await screen.waitFor();
      // Asleep: a snapshot, fetched again with its ETag (the next refresh is answered 304 only when
      // it sends the ETag of the first), and the picture stays.
      await screen.locator("img").waitFor({ timeout: 60_000 });
      await eventually(async () => expect_true((await sim.control("live", "GET")).snapshots.full >= 1, "a snapshot"), "snapshot");
      await eventually(
        async () => expect_true((await sim.control("live", "GET")).snapshots.notModified >= 1, "a snapshot answered 304"),
        "the snapshot revalidated",
        40_000,
      );
      expect_equal((await sim.control("live", "GET")).snapshots.full, 1, "no second full snapshot");
      expect_true(await screen.locator("img").isVisible(), "the snapshot still shows");
      const wake = screen.getByRole("button", { name: /Asleep/ });
      expect_true((await wake.textContent())!.includes("Click to wake"), "wake subtitle");
      await wake.click();
      await screen.getByText(/^ Live/).waitFor({ timeout: 30_000 });
      const canvas = screen.locator("canvas");
      expect_true(await canvas.isVisible(), "the canvas shows the picture");

      await screen.getByRole("button", { name: "Take control" }).click();
      await screen.getByText("You're in control").waitFor();
      await page.keyboard.press("KeyK");
      await eventually(async () => {
        const keys = (await sim.control("live", "GET")).received.filter((m: any) => m.t === "key");
        expect_equal(keys, [{ t: "key", code: "KeyK", down: true }, { t: "key", code: "KeyK", down: false }], "keys");
      }, "typing reaches the computer");
      await screen.getByRole("button", { name: /Release/ }).click();
      await screen.getByText("You're in control").waitFor({ state: "detached" });

      const machine = (await stored_app_state(page)).state.machines[0];
      expect_equal(machine.liveWebSocket, true, "the WebSocket is remembered");

      await screen.getByRole("button", { name: "Put the screen to sleep" }).click();
      await screen.getByRole("button", { name: /Asleep/ }).waitFor();
      await eventually(async () => expect_equal((await sim.control("live", "GET")).sessions[0].deleted, true, "session deleted"), "session deleted");
    },
  },
  {
    name: "side panel: the live view stays awake while the agent works, and sleeps 2 minutes after the last change",
    timeoutMs: 120_000,
    async run(ctx) {
      const { page, sim } = ctx;
      // The page's clock runs on its own until a test jumps it forward.
      await page.clock.install();
      const panel = await open_panel(ctx);
      const screen = panel.getByRole("region", { name: /screen$/ });
      const badge = screen.getByText(/^ Live/);
      const wake = async () => {
        await screen.getByRole("button", { name: /Asleep/ }).click({ timeout: 30_000 });
        await badge.waitFor({ timeout: 30_000 });
        // Pointer moves over the stage keep it awake too: the pointer leaves it.
        await page.mouse.move(0, 0);
      };
      /** Jumps the page's clock, then answers whether the live view is still awake. */
      const after = async (ms: number) => {
        await page.clock.fastForward(ms);
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
        return [await badge.count(), await screen.getByRole("button", { name: /Asleep/ }).count()];
      };
      const AWAKE = [1, 0];

      const footers = page.locator('[data-item-type="footer"]');
      const turn_ended = (count: number) => eventually(async () => expect_equal(await footers.count(), count, "ended turns"), "the turn to end", 20_000);

      // The conversation exists first, so the turns below only start and end.
      await sim.control("agent", "PUT", { stepMs: 50 });
      await send(page, "hello");
      await turn_ended(1);

      // A change of whether the turn runs: the turn starts (with its first step), holds, then ends
      // without any further step.
      await wake();
      await sim.control("agent", "PUT", { hold: true });
      await send(page, "hello again");
      await page.getByRole("button", { name: "Stop" }).waitFor({ timeout: 20_000 });
      expect_equal(await after(100_000), AWAKE, "100 s after the turn started");
      await sim.control("agent", "PUT", { hold: false });
      await turn_ended(2);
      expect_equal(await after(100_000), AWAKE, "100 s after the turn ended, 200 s after it started");
      await page.clock.fastForward(25_000);
      await screen.getByRole("button", { name: /Asleep/ }).waitFor();

      // A new step while the turn runs on.
      await wake();
      await sim.control("agent", "PUT", { stepMs: 1500 });
      const rows = (await step_rows(page)).length;
      await send(page, "Run the tests");
      await page.getByRole("button", { name: "Stop" }).waitFor({ timeout: 20_000 });
      expect_equal(await after(100_000), AWAKE, "100 s after the turn started");
      await eventually(async () => expect_true((await step_rows(page)).length > rows, "a new step listed"), "the command step", 20_000);
      expect_equal(await after(100_000), AWAKE, "100 s after the new step, 200 s after the turn started");
    },
  },
  {
    name: "side panel: the full window drags by its title bar and shows its snapshot without an empty pill",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page } = ctx;
      const panel = await open_panel(ctx);
      const screen = panel.getByRole("region", { name: /screen$/ });
      await screen.locator("img").waitFor({ timeout: 60_000 });
      await screen.getByRole("button", { name: "Open in the window" }).click();
      const full = page.getByRole("region", { name: /screen$/ });
      await full.getByText("Snapshot", { exact: true }).waitFor();
      await full.locator("img").waitFor();
      // Idle over a snapshot there is nothing to say: the middle of the stage is the picture.
      const middle = await full.locator("img").evaluate((img) => {
        const stage = img.closest("section")!.lastElementChild!.getBoundingClientRect();
        const x = stage.left + stage.width / 2;
        const y = stage.top + stage.height / 2;
        return [0, 4, 8].map((dy) => document.elementFromPoint(x, y + dy)?.tagName);
      });
      expect_equal(middle, ["IMG", "IMG", "IMG"], "the stage's middle");
      await expect_title_bar_drags(page, "asleep");

      await full.getByRole("button", { name: "Go live" }).click();
      await full.getByRole("button", { name: "Put the screen to sleep" }).waitFor({ timeout: 30_000 });
      await page.mouse.move(0, 300);
      await expect_title_bar_drags(page, "live");
    },
  },
  {
    name: "side panel: with a desktop per conversation, snapshots and the live view name the open conversation",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("features", "PUT", { sessionDesktops: true });
      const panel = await open_panel(ctx);
      const screen = panel.getByRole("region", { name: /screen$/ });
      // A new chat has no desktop: nothing to wake and no snapshot asked for.
      const none = screen.getByRole("button", { name: /No screen yet/ });
      await none.waitFor();
      expect_true(await none.isDisabled(), "the wake button is disabled");
      expect_true((await none.textContent())!.includes(NO_DESKTOP), "the no-desktop text");
      await sim.control("agent", "PUT", { stepMs: 20 });
      await send(page, "hello");
      const sessionId = await eventually(async () => {
        const { sessions } = await sim.control("conversations", "GET");
        expect_equal(sessions.length, 1, "conversations");
        return sessions[0].id as string;
      }, "the new conversation");
      const shots = await eventually(async () => {
        const got = await sim.control("requests?path=/screen", "GET");
        expect_true(got.length >= 1, "a snapshot request");
        return got;
      }, "a snapshot of the conversation's desktop");
      expect_equal(shots.map((r: any) => r.query.sessionId), shots.map(() => sessionId), "every snapshot names the conversation");

      await screen.getByRole("button", { name: /Asleep/ }).click();
      await screen.getByText(/^ Live/).waitFor({ timeout: 30_000 });
      expect_equal((await sim.control("live", "GET")).sessions.map((s: any) => s.sessionId), [sessionId], "the stream names the conversation");

      // Another conversation (here a new chat) puts the screen to sleep.
      await page.getByRole("button", { name: "New chat" }).click();
      await screen.getByRole("button", { name: /No screen yet/ }).waitFor();
      await eventually(async () => expect_equal((await sim.control("live", "GET")).sessions[0].deleted, true, "stream deleted"), "the stream ends");
    },
  },
  {
    name: "side panel: a running turn's steps follow in the Activity list, with the question that waits",
    async run(ctx) {
      const { page, sim } = ctx;
      const panel = await open_panel(ctx);
      await panel.getByText("Steps appear here as the agent works.").waitFor();
      // A step that runs shows the spinner (watched for, since a polled look can miss it).
      await page.evaluate(() => {
        const w = window as any;
        new MutationObserver(() => {
          w.sawRunningStep ||= !!document.querySelector('[data-activity-list] li [aria-label="Running"]');
        }).observe(document.body, { subtree: true, childList: true });
      });
      await sim.control("agent", "PUT", { stepMs: 500 });
      await send(page, "Clean the build, ask for approval first");
      const waiting = panel.getByText("Needs you · Run `rm -rf build/` to start from a clean build?");
      await waiting.waitFor({ timeout: 20_000 });
      const [session] = (await sim.control("conversations", "GET")).sessions;
      const detail = await fetch(`${sim.url}/sessions/${session.id}`, { headers: { Authorization: `Bearer ${sim.token}` } });
      const { activities, questions } = await detail.json();
      const listed = activities.filter((a: any) => a.kind !== "reasoning" && a.kind !== "notice");
      expect_true(listed.length >= 1 && listed.length < activities.length, `steps besides the thinking (${activities.length})`);
      const rows = await step_rows(page);
      expect_equal(rows.map((r) => r.id), [...listed.map((a: any) => a.id), ...questions.map((q: any) => `q:${q.id}`)], "the rows, newest last, then the question");
      for (const [i, a] of listed.entries()) expect_true(rows[i]!.text!.includes(a.title), `row ${i} shows "${a.title}"`);
      expect_true(await page.evaluate(() => (window as any).sawRunningStep), "a running step showed its spinner");
      expect_true(rows.every((r) => !r.running), "no step runs while the question waits");

      await page.getByRole("region", { name: "The agent is waiting for you" }).getByRole("button", { name: "Approve" }).click();
      await waiting.waitFor({ state: "detached" });
      await page.locator('[data-item-type="footer"]').waitFor({ timeout: 20_000 });
    },
  },
  {
    name: "side panel: a step brings its transcript row into view; Details tell where, what and how much",
    async run(ctx) {
      const { page, sim } = ctx;
      await page.setViewportSize({ width: 1200, height: 700 });
      await sim.control("health", "PUT", { agents: [{ name: "claude", options: [{ key: "workdir", value: "/srv/claude-work" }] }] });
      const seed = await sim.control("seed", "POST", { turns: 12, long: true, title: "Seeded history" });
      const panel = await open_panel(ctx);
      await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: /Seeded history/ }).click();
      await page.locator(`[data-item="${seed.id}-t12:m1"]`).waitFor({ timeout: 15_000 });

      // Two steps a turn, the newest in sight.
      const list = panel.locator("[data-activity-list]");
      await eventually(async () => expect_equal((await step_rows(page)).length, 24, "steps"), "the seeded steps");
      await eventually(async () => {
        const gap = await list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
        expect_true(gap <= 1, `scrolled to the end (${gap} px left)`);
      }, "the list at its end");

      const first = `${seed.id}-t4-a1`;
      const row = page.locator(`#act-${first}`);
      const outside = await row.evaluate((el) => el.getBoundingClientRect().bottom < 0);
      expect_true(outside, "an early turn's step starts out of sight");
      await panel.locator(`[data-step="${first}"] button`).click();
      await eventually(async () => {
        const [top, bottom, mid] = await row.evaluate((el) => {
          const box = el.closest("[data-transcript]")!.getBoundingClientRect();
          const r = el.getBoundingClientRect();
          return [box.top, box.bottom, r.top + r.height / 2];
        });
        expect_true(Math.abs(mid - (top + bottom) / 2) < 40, `the row in the middle of the transcript (${mid} in ${top}..${bottom})`);
      }, "the transcript row in view");

      const details = panel.getByRole("button", { name: "Details" });
      expect_equal(await details.getAttribute("aria-expanded"), "false", "Details start collapsed");
      expect_equal(await panel.getByText("Works in").count(), 0, "no rows while collapsed");
      await details.click();
      const rows = await panel.locator("dl").evaluate((dl) => Array.from(dl.querySelectorAll("dt"), (dt) => [dt.textContent, dt.nextElementSibling!.textContent]));
      const got = Object.fromEntries(rows);
      expect_equal(Object.keys(got), ["Computer", "Works in", "Model", "Started", "Usage", "ID"], "rows");
      expect_equal(got.Computer, "qeld-sim", "computer");
      expect_equal(got["Works in"], "/srv/claude-work", "the agent's own folder");
      expect_equal(got.Model, "claude-sonnet", "model");
      expect_true(/ · worked 1m 36s$/.test(got.Started), `started and worked (${got.Started})`);
      // 12 turns of 1,500 + 2n tokens and 0.004 n dollars.
      expect_equal(got.Usage, "18.2K tokens · $0.31", "usage");
      expect_equal(got.ID, `${seed.id}Copy ID`, "the id with its copy button");
      await ctx.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ctx.app });
      await panel.getByRole("button", { name: "Copy ID" }).click();
      await panel.getByRole("button", { name: "Copied" }).waitFor();
      expect_equal(await page.evaluate(() => navigator.clipboard.readText()), seed.id, "copied id");
      await panel.getByRole("button", { name: "Copy ID" }).waitFor({ timeout: 3000 });
      await details.click();
      await panel.getByText("Works in").waitFor({ state: "detached" });
    },
  },
  {
    name: "side panel: a step inside a collapsed group opens the group and comes into view",
    async run(ctx) {
      const { page } = ctx;
      await page.setViewportSize({ width: 1200, height: 700 });
      const panel = await open_panel(ctx);
      // Thinking, a command, maybe an edit, a screenshot and a click: one group of steps, closed.
      await send(page, "Fix the screen layout");
      await page.locator('[data-item-type="footer"]').waitFor({ timeout: 20_000 });
      const group = page.locator("[data-group]").getByRole("button", { expanded: false });
      await group.waitFor();
      const rows = await step_rows(page);
      const click = rows.find((r) => r.text?.includes("Clicked the Files icon"));
      expect_true(!!click, `the click step is listed (${rows.map((r) => r.text).join(" | ")})`);
      expect_equal(await page.locator(`#act-${click!.id}`).count(), 0, "no row while its group is closed");
      await panel.locator(`[data-step="${click!.id}"] button`).click();
      await page.locator("[data-group]").getByRole("button", { expanded: true }).waitFor();
      const row = page.locator(`#act-${click!.id}`);
      await eventually(async () => {
        const [top, bottom, mid] = await row.evaluate((el) => {
          const box = el.closest("[data-transcript]")!.getBoundingClientRect();
          const r = el.getBoundingClientRect();
          return [box.top, box.bottom, r.top + r.height / 2];
        });
        expect_true(mid > top && mid < bottom, `the row in view (${mid} in ${top}..${bottom})`);
      }, "the step's row in view");
    },
  },
  {
    name: "side panel: the agent's click is marked on the picture for a moment",
    async run(ctx) {
      const { page, sim } = ctx;
      const panel = await open_panel(ctx);
      const screen = panel.getByRole("region", { name: /screen$/ });
      await screen.locator("img").waitFor({ timeout: 30_000 });
      await sim.control("agent", "PUT", { stepMs: 100 });
      // The agent's screen is 1280×720 points and it clicks at (320, 180): a quarter across and down.
      await send(page, "Click the Files icon on the screen");
      const marker = screen.locator("[data-click-marker]");
      await marker.waitFor({ state: "attached", timeout: 20_000 });
      const [stage, at] = await marker.evaluate((el) => [el.parentElement!.getBoundingClientRect().toJSON(), el.getBoundingClientRect().toJSON()]);
      const shown = { width: stage.width, height: stage.width / (16 / 9) };
      const want = { x: stage.x + shown.width / 4, y: stage.y + (stage.height - shown.height) / 2 + shown.height / 4 };
      expect_true(Math.abs(at.x - want.x) < 1.5 && Math.abs(at.y - want.y) < 1.5, `marker at ${at.x},${at.y}, expected ${want.x},${want.y}`);
      await marker.waitFor({ state: "detached", timeout: 5000 });
    },
  },
];
