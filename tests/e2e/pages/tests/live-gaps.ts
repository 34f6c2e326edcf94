import { eventually, expect_equal, expect_true, pair_in_preview, type Ctx, type PageTest } from "../lib.ts";

// The live view panel against the simulated daemon: control taken before the picture shows or kept
// through a reconnect, the held control shortcut, a stage resized while the view wakes, the title
// bar outside the desktop shell, sound explanations, the palette's sleep command, a new chat's first
// message, and a stream answer whose sound reason is not text.

async function open_panel(ctx: Ctx, webrtc: "on" | "off" = "off") {
  await ctx.sim.control("live", "PUT", { webrtc });
  await pair_in_preview(ctx.context, ctx.page, ctx.app, ctx.sim);
  await ctx.page.keyboard.press("Control+Shift+B");
  const panel = ctx.page.getByRole("complementary", { name: "Side panel" });
  await panel.waitFor();
  return panel;
}

const keys_on_computer = async (ctx: Ctx) => (await ctx.sim.control("live", "GET")).received.filter((m: any) => m.t === "key");

export const live_gap_tests: PageTest[] = [
  {
    name: "live view: taking control while asleep gives the picture the keyboard",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page } = ctx;
      const panel = await open_panel(ctx);
      const screen = panel.getByRole("region", { name: /screen$/ });
      await screen.getByRole("button", { name: /Asleep/ }).waitFor();
      await page.getByRole("textbox", { name: "Task prompt" }).focus();
      await page.keyboard.press("Control+Shift+C");
      await screen.getByText("You're in control").waitFor({ timeout: 30_000 });
      // Control is granted as the first picture shows; typing then goes to the computer.
      await page.keyboard.press("KeyK");
      await eventually(
        async () => expect_equal(await keys_on_computer(ctx), [{ t: "key", code: "KeyK", down: true }, { t: "key", code: "KeyK", down: false }], "keys"),
        "typing reaches the computer",
        5_000,
      );
    },
  },
  {
    name: "live view: control kept through a new quality gives the new picture the keyboard",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, sim } = ctx;
      const panel = await open_panel(ctx);
      const screen = panel.getByRole("region", { name: /screen$/ });
      await screen.getByRole("button", { name: /Asleep/ }).click({ timeout: 30_000 });
      await screen.getByText(/^ Live/).waitFor({ timeout: 30_000 });
      await screen.getByRole("button", { name: "Open in the window" }).click();
      const full = page.getByRole("region", { name: /screen$/ });
      await full.getByRole("button", { name: "Take control" }).click();
      await full.getByText("You're in control").waitFor();
      await full.getByRole("button", { name: /^Live view quality/ }).click();
      await page.getByRole("menuitemcheckbox", { name: /^Low/ }).click();
      // The new stream is asked for once the old one has gone; control comes back with its picture.
      await eventually(async () => expect_equal((await sim.control("live", "GET")).sessions.map((s: any) => s.quality), ["auto", "low"], "streams"), "the new stream", 20_000);
      await full.getByText("You're in control").waitFor({ timeout: 30_000 });
      await page.keyboard.press("KeyK");
      await eventually(
        async () => expect_equal(await keys_on_computer(ctx), [{ t: "key", code: "KeyK", down: true }, { t: "key", code: "KeyK", down: false }], "keys"),
        "typing reaches the computer",
        5_000,
      );
    },
  },
  {
    name: "live view: holding Ctrl+Shift+C wakes the view once",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, sim } = ctx;
      const panel = await open_panel(ctx);
      const screen = panel.getByRole("region", { name: /screen$/ });
      await screen.getByRole("button", { name: /Asleep/ }).waitFor();
      await sim.control("live", "PUT", { paused: true });
      await page.keyboard.down("Control");
      await page.keyboard.down("Shift");
      await page.keyboard.down("KeyC");
      await eventually(async () => expect_equal((await sim.control("live", "GET")).sessions.length, 1, "streams"), "the stream asked for", 20_000);
      // Still held: the key repeats.
      await page.keyboard.down("KeyC");
      await page.keyboard.down("KeyC");
      await page.keyboard.up("KeyC");
      await page.keyboard.up("Shift");
      await page.keyboard.up("Control");
      await sim.control("live", "PUT", { paused: false });
      await screen.getByText("You're in control").waitFor({ timeout: 30_000 });
      expect_equal((await sim.control("live", "GET")).sessions.map((s: any) => s.deleted), [false], "one stream, not started over");
    },
  },
  {
    name: "live view: a Mac browser without the desktop shell keeps the full window's title bar without the window-button inset",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page } = ctx;
      // A text, not a function: the test runner's transform would add helpers the page does not have.
      await page.addInitScript(`Object.defineProperty(Navigator.prototype, "platform", { get: () => "MacIntel" });`);
      await ctx.sim.control("live", "PUT", { webrtc: "off" });
      await pair_in_preview(ctx.context, page, ctx.app, ctx.sim);
      await page.keyboard.press("Meta+Shift+B");
      const panel = page.getByRole("complementary", { name: "Side panel" });
      const screen = panel.getByRole("region", { name: /screen$/ });
      await screen.locator("img").waitFor({ timeout: 60_000 });
      await screen.getByRole("button", { name: "Open in the window" }).click();
      const full = page.getByRole("region", { name: /screen$/ });
      await full.getByRole("button", { name: "Go live" }).waitFor();
      const padding = await full.evaluate((section) => {
        const bar = getComputedStyle(section.firstElementChild!);
        return [bar.paddingLeft, bar.paddingRight];
      });
      expect_equal(padding[0], padding[1], "the title bar's left padding matches its right");
    },
  },
  {
    name: "live view: the sound control tells why sound is unavailable",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("features", "PUT", { streamAudio: true });
      const panel = await open_panel(ctx, "on");
      const screen = panel.getByRole("region", { name: /screen$/ });
      await screen.getByRole("button", { name: /Asleep/ }).click({ timeout: 30_000 });
      await screen.getByText(/^ Live/).waitFor({ timeout: 30_000 });
      const sound = screen.getByRole("button", { name: "Turn sound on" });
      await screen.hover();
      await sound.hover({ force: true });
      await page.getByRole("tooltip").filter({ hasText: "That computer cannot share its sound." }).waitFor({ timeout: 5_000 });
    },
  },
  {
    name: "live view: leaving the full window while the live view wakes refits the picture to the panel",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, sim } = ctx;
      const panel = await open_panel(ctx);
      const screen = panel.getByRole("region", { name: /screen$/ });
      // A first wake remembers that the WebSocket carries the picture here.
      await screen.getByRole("button", { name: /Asleep/ }).click({ timeout: 30_000 });
      await screen.getByText(/^ Live/).waitFor({ timeout: 30_000 });
      await screen.getByRole("button", { name: "Put the screen to sleep" }).click();
      await screen.locator("img").waitFor({ timeout: 60_000 });
      await screen.getByRole("button", { name: "Open in the window" }).click();
      const full = page.getByRole("region", { name: /screen$/ });
      await sim.control("live", "PUT", { paused: true });
      await full.getByRole("button", { name: "Go live" }).click();
      await eventually(async () => expect_equal((await sim.control("live", "GET")).sockets, 1, "socket"), "the socket", 20_000);
      await page.keyboard.press("Escape");
      await panel.getByRole("heading", { name: /^Screen/ }).waitFor();
      await sim.control("live", "PUT", { paused: false });
      await screen.getByText(/^ Live/).waitFor({ timeout: 30_000 });
      const stage = await screen.locator("canvas").evaluate((el) => Math.ceil((el.getBoundingClientRect().width * devicePixelRatio) / 64) * 64);
      const first = (await sim.control("live", "GET")).sessions[1].maxWidth;
      expect_true(first > stage, `asked at the full window's width first (${first} > ${stage})`);
      await eventually(async () => {
        const live = await sim.control("live", "GET");
        const asked = [...live.received.filter((m: any) => m.t === "resize").map((m: any) => m.maxWidth), ...live.sessions.slice(2).map((s: any) => s.maxWidth)];
        expect_true(asked.includes(stage), `the panel's width asked for once connected (asked ${JSON.stringify(asked)}, panel ${stage})`);
      }, "the stream refitted", 5_000);
    },
  },
  {
    name: "live view: the palette puts the screen to sleep",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page } = ctx;
      const panel = await open_panel(ctx);
      const screen = panel.getByRole("region", { name: /screen$/ });
      await screen.getByRole("button", { name: /Asleep/ }).click({ timeout: 30_000 });
      await screen.getByText(/^ Live/).waitFor({ timeout: 30_000 });
      await page.keyboard.press("Control+K");
      await page.keyboard.type("Put the screen");
      const entry = page.getByRole("option", { name: "Put the screen to sleep" });
      await entry.waitFor({ timeout: 5_000 });
      expect_equal((await ctx.sim.control("live", "GET")).sessions.map((s: any) => s.deleted), [false], "one stream, live");
      await entry.click();
      await screen.getByRole("button", { name: /Asleep/ }).waitFor();
      expect_equal(await screen.getByText(/^ Live/).count(), 0, "no longer live");
      await eventually(
        async () => expect_equal((await ctx.sim.control("live", "GET")).sessions.map((s: any) => s.deleted), [true], "stream session deleted"),
        "the stream session deleted on the computer",
      );
    },
  },
];

export const live_gap_harness_tests: PageTest[] = [
  {
    name: "live view: a sound reason that is not text is not taken as the sound text",
    async run(ctx) {
      const { page } = ctx;
      await page.route(
        (url) => url.pathname === "/stream",
        async (route) => {
          if (route.request().method() !== "POST") return route.continue();
          const response = await route.fetch();
          await route.fulfill({ response, json: { ...(await response.json()), audio: { status: "busy", reason: { text: "in use" } } } });
        },
      );
      await ctx.sim.control("live", "PUT", { webrtc: "on" });
      await page.goto(ctx.app + "/__harness/live.html");
      await page.waitForFunction(() => !!(window as any).harness);
      await page.evaluate(([url, token]) => (window as any).harness.connect(url, token, { health: { apiVersion: 3, features: ["stream", "streamAudio"] } }), [ctx.sim.url, ctx.sim.token] as const);
      const s = await eventually(async () => {
        const now = await page.evaluate(() => (window as any).harness.state());
        expect_equal(now.sound, "unavailable", "sound");
        return now;
      }, "sound settled", 20_000);
      expect_equal(typeof s.soundDetail, "string", `type of soundDetail (${JSON.stringify(s.soundDetail)})`);
    },
  },
];

export const live_gap_newchat_tests: PageTest[] = [
  {
    name: "live view: a new chat's first message keeps the one desktop live",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page, sim } = ctx;
      const panel = await open_panel(ctx);
      const screen = panel.getByRole("region", { name: /screen$/ });
      await screen.getByRole("button", { name: /Asleep/ }).click({ timeout: 30_000 });
      await screen.getByText(/^ Live/).waitFor({ timeout: 30_000 });
      await sim.control("agent", "PUT", { stepMs: 50 });
      const box = page.getByRole("textbox", { name: "Task prompt" });
      await box.fill("hello");
      await box.press("Enter");
      await page.locator('[data-item-type="footer"]').waitFor({ timeout: 20_000 });
      expect_equal([await screen.getByText(/^ Live/).count(), (await sim.control("live", "GET")).sessions.filter((s: any) => s.deleted).length], [1, 0], "still live, no stream ended");

      // A conversation the user selects puts it to sleep, from a new chat too.
      const { sessions } = await sim.control("conversations", "GET");
      await page.getByRole("button", { name: "New chat" }).click();
      await screen.getByRole("button", { name: /Asleep/ }).click({ timeout: 30_000 });
      await screen.getByText(/^ Live/).waitFor({ timeout: 30_000 });
      await page.getByRole("navigation", { name: "Computers" }).locator(`[data-session="${sessions[0].id}"] button`).first().click();
      await screen.getByRole("button", { name: /Asleep/ }).waitFor({ timeout: 20_000 });
      await eventually(async () => expect_equal((await sim.control("live", "GET")).sessions.map((s: any) => s.deleted), [true, true], "streams ended"), "the stream ends");
    },
  },
];
