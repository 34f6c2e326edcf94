import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, type Ctx, type PageTest } from "../lib.ts";

// The live view engine in Chromium against the simulated daemon's real H.264 stream.

const GREEN = { r: 32, g: 160, b: 96 };

async function open_harness(page: Page, app: string) {
  await page.goto(app + "/__harness/live.html");
  await page.waitForFunction(() => !!(window as any).harness);
}

const state = (page: Page) => page.evaluate(() => (window as any).harness.state());
const picture = (page: Page) => page.evaluate(() => (window as any).harness.picture());

/** Connects the harness; WebRTC is off unless asked, as in the desktop's web view. */
async function connect(ctx: Ctx, options: Record<string, unknown> = {}, webrtc: "on" | "blocked" | "off" = "off") {
  await ctx.sim.control("live", "PUT", { webrtc });
  await open_harness(ctx.page, ctx.app);
  await ctx.page.evaluate(([url, token, o]) => (window as any).harness.connect(url, token, o), [ctx.sim.url, ctx.sim.token, options] as const);
}

async function until_status(page: Page, status: string, timeoutMs = 20_000) {
  return eventually(async () => {
    const s = await state(page);
    expect_equal(s.status, status, `status (detail "${s.detail}")`);
    return s;
  }, `live view ${status}`, timeoutMs);
}

function close_to(colour: number[], want: { r: number; g: number; b: number }, what: string) {
  const ok = Math.abs(colour[0] - want.r) < 24 && Math.abs(colour[1] - want.g) < 24 && Math.abs(colour[2] - want.b) < 24;
  if (!ok) throw new Error(`${what}: expected about ${JSON.stringify(want)}, got ${JSON.stringify(colour)}`);
}

/** The picture moves on: its counter grows while its colour stays the pattern's. */
async function expect_live_picture(page: Page, colour = GREEN) {
  const first = await eventually(async () => {
    const p = await picture(page);
    expect_true(p, "a picture");
    close_to(p.colour, colour, "picture colour");
    return p;
  }, "the pattern's colour");
  await eventually(async () => {
    const p = await picture(page);
    expect_true(p.counter > first.counter, `the counter to grow past ${first.counter} (now ${p.counter})`);
  }, "a later frame");
}

const live_record = (ctx: Ctx) => ctx.sim.control("live", "GET");

const ERROR_CASES: { name: string; setup?: (ctx: Ctx) => Promise<void>; act?: (ctx: Ctx) => Promise<void>; status: string; detail: string }[] = [
  {
    name: "an ended message with its text",
    act: (ctx) => ctx.sim.control("live/send", "POST", { message: { t: "ended", message: "Desktop closed by the agent" } }),
    status: "error",
    detail: "Desktop closed by the agent",
  },
  {
    name: "an ended message without text",
    act: (ctx) => ctx.sim.control("live/send", "POST", { message: { t: "ended" } }),
    status: "error",
    detail: "The computer ended the live view",
  },
  {
    name: "a socket closed with 1000 and a reason",
    act: (ctx) => ctx.sim.control("live/close", "POST", { code: 1000, reason: "Session moved" }),
    status: "idle",
    detail: "Session moved",
  },
  {
    name: "a socket closed with 1000 and no reason",
    act: (ctx) => ctx.sim.control("live/close", "POST", { code: 1000 }),
    status: "idle",
    detail: "Disconnected",
  },
  {
    name: "a socket closed with another code",
    act: (ctx) => ctx.sim.control("live/close", "POST", { code: 4000, reason: "gone" }),
    status: "error",
    detail: "The live view connection was lost",
  },
  {
    name: "a 401 on the stream request",
    setup: (ctx) => ctx.sim.control("respond", "POST", { path: "/stream", status: 401, body: { error: "unauthorized" } }),
    status: "error",
    detail: "This device needs to be paired again. Run qeld link on the computer and paste the new link in Settings.",
  },
  {
    name: "no desktop yet",
    setup: (ctx) => ctx.sim.control("respond", "POST", { path: "/stream", status: 409, body: { error: "no desktop", code: "no_desktop" } }),
    status: "error",
    detail: "No desktop yet — it starts with the conversation's first turn",
  },
  {
    name: "a daemon without the stream route",
    setup: (ctx) => ctx.sim.control("respond", "POST", { path: "/stream", status: 404, body: { error: "no route" } }),
    status: "error",
    detail: "Update qeld on that computer to see its screen",
  },
];

const console_ms = (lines: string[], pattern: RegExp) => {
  const m = lines.map((l) => pattern.exec(l)).find(Boolean);
  if (!m) throw new Error(`no console line like ${pattern} in ${JSON.stringify(lines)}`);
  return Number(m[1]);
};

export const live_tests: PageTest[] = [
  {
    name: "live view: WebRTC carries the picture and the input channels",
    async run(ctx) {
      const { page } = ctx;
      await connect(ctx, {}, "on");
      const s = await until_status(page, "connected");
      expect_equal([s.transport, s.element, s.via], ["WebRTC", "video", "WebRTC"], "carrier and surface");
      await expect_live_picture(page);
      await page.evaluate(() => (window as any).harness.setControl(true));
      await page.keyboard.press("KeyQ");
      await eventually(async () => {
        const keys = (await live_record(ctx)).received.filter((m: any) => m.t === "key");
        expect_equal(keys, [{ t: "key", code: "KeyQ", down: true }, { t: "key", code: "KeyQ", down: false }], "keys over the input channel");
      }, "keys");
      const readout = await eventually(async () => {
        const now = await state(page);
        expect_true(now.readout?.fps > 0, `a WebRTC readout (${JSON.stringify(now.readout)})`);
        return now.readout;
      }, "the readout");
      expect_equal(readout.transport, "WebRTC", "readout transport");
      expect_true(s.lines.some((l: string) => /^live: WebRTC carries the picture after \d+ ms$/.test(l)), "the carrier line");
      // No socket was needed.
      expect_equal((await live_record(ctx)).sockets, 0, "WebSockets");
    },
  },
  {
    name: "live view: blocked WebRTC loses the race to the WebSocket after 5 s, which goes first next time",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page } = ctx;
      await connect(ctx, {}, "blocked");
      const first = await until_status(page, "connected", 30_000);
      expect_equal([first.transport, first.element], ["WebSocket", "canvas"], "carrier and surface");
      // The fallback check is armed once the computer has answered.
      const answered = console_ms(first.lines, /^live: answered in (\d+) ms/);
      const raced = console_ms(first.lines, /^live: WebRTC still connecting after (\d+) ms, racing the WebSocket$/) - answered;
      expect_true(raced >= 5000 && raced < 8000, `the race to start 5 s after the answer (${raced} ms)`);
      await expect_live_picture(page);
      await page.evaluate(() => (window as any).harness.disconnect());
      await page.evaluate(([url, token]) => (window as any).harness.connect(url, token, { preferWebSocket: true }), [ctx.sim.url, ctx.sim.token] as const);
      const second = await until_status(page, "connected", 30_000);
      expect_equal(second.transport, "WebSocket", "carrier the second time");
      const lines = second.lines.slice(first.lines.length);
      const alongside =
        console_ms(lines, /^live: WebSocket alongside WebRTC after (\d+) ms \(needed here last time\)$/) - console_ms(lines, /^live: answered in (\d+) ms/);
      expect_true(alongside >= 1000 && alongside < 4000, `the WebSocket to start 1 s after the answer (${alongside} ms)`);
    },
  },
  {
    name: "live view: a slow ICE answer leaves the MediaSource fallback its whole start budget once WebRTC is set up",
    timeoutMs: 90_000,
    async run(ctx) {
      const { page } = ctx;
      await page.addInitScript(() => {
        delete (window as any).VideoDecoder;
        delete (window as any).EncodedVideoChunk;
      });
      // The ICE servers take 6 s; WebRTC then never connects, and MediaSource waits twice 5 s
      // after the answer before the WebSocket replaces it: past 15 s from the start.
      await ctx.sim.control("delay", "POST", { path: "/stream/ice", ms: 6000 });
      await connect(ctx, { health: { apiVersion: 3, features: ["stream", "streamIce"] } }, "blocked");
      const s = await until_status(page, "connected", 60_000);
      expect_equal([s.transport, s.element], ["WebSocket", "video"], "carrier and surface");
      expect_true(s.lines.some((l: string) => /^live: WebRTC still connecting after \d+ ms, waiting longer$/.test(l)), "the longer wait");
      const replaced = console_ms(s.lines, /^live: no WebRTC after (\d+) ms, using the WebSocket$/);
      expect_true(replaced > 15_000, `the WebSocket to start past 15 s from the start (${replaced} ms), as this case needs`);
    },
  },
  {
    name: "live view: the WebSocket picture is decoded by WebCodecs onto the canvas",
    async run(ctx) {
      await connect(ctx);
      const s = await until_status(ctx.page, "connected");
      expect_equal([s.transport, s.element], ["WebSocket", "canvas"], "carrier and surface");
      await expect_live_picture(ctx.page);
      const withReadout = await eventually(async () => {
        const now = await state(ctx.page);
        expect_true(now.readout && now.readout.fps > 0 && now.readout.kBps > 0, `a readout with frames (${JSON.stringify(now.readout)})`);
        return now;
      }, "the readout");
      expect_equal(withReadout.readout.transport, "WebSocket", "readout transport");
      expect_equal([withReadout.width, withReadout.height], [640, 360], "picture size");
      expect_true(withReadout.lines.some((l: string) => /^live: first picture over WebSocket after \d+ ms$/.test(l)), "the first-picture line");
      expect_true(withReadout.lines.some((l: string) => /^live: answered in \d+ ms, 640×360$/.test(l)), "the answer line");
      const record = await live_record(ctx);
      expect_equal(record.sessions[0].maxWidth, 640, "asked width");
      expect_true(record.acks > 0, "frames acknowledged");
      // Disconnecting deletes the stream session on the computer.
      await ctx.page.evaluate(() => (window as any).harness.disconnect());
      expect_equal((await state(ctx.page)).detail, "Disconnected", "detail after disconnect");
      await eventually(async () => expect_equal((await live_record(ctx)).sessions[0].deleted, true, "session deleted"), "DELETE /stream/{id}");
    },
  },
  {
    name: "live view: without WebCodecs the picture plays through fragmented MP4 in MediaSource",
    async run(ctx) {
      await ctx.page.addInitScript(() => {
        delete (window as any).VideoDecoder;
        delete (window as any).EncodedVideoChunk;
      });
      await ctx.sim.control("live", "PUT", { colour: { r: 200, g: 60, b: 40 } });
      await connect(ctx);
      const s = await until_status(ctx.page, "connected");
      expect_equal([s.transport, s.element], ["WebSocket", "video"], "carrier and surface");
      await expect_live_picture(ctx.page, { r: 200, g: 60, b: 40 });
    },
  },
  ...ERROR_CASES.map(
    (c): PageTest => ({
      name: `live view: ${c.name} gives "${c.detail}"`,
      async run(ctx) {
        await c.setup?.(ctx);
        await connect(ctx);
        if (c.act) {
          await until_status(ctx.page, "connected");
          await c.act(ctx);
        }
        const s = await until_status(ctx.page, c.status);
        expect_equal(s.detail, c.detail, "detail");
      },
    }),
  ),
  {
    name: "live view: keys and pointer reach the computer in order, and losing control releases what is held",
    async run(ctx) {
      const { page } = ctx;
      await connect(ctx);
      await until_status(page, "connected");
      await eventually(async () => expect_true(await picture(page), "a picture"), "a picture");
      await page.evaluate(() => (window as any).harness.setControl(true));
      expect_equal((await state(page)).control, true, "in control");
      expect_equal((await state(page)).focused, "CANVAS", "focused surface");
      await page.keyboard.press("KeyX");
      // The canvas is 640x400 showing 640x360: y 200 is the picture's middle.
      const box = (await page.locator("canvas").boundingBox())!;
      await page.mouse.move(box.x + 160, box.y + 200);
      await page.mouse.down();
      await page.mouse.up();
      await page.keyboard.down("Shift");
      await page.keyboard.down("KeyA");
      await eventually(async () => expect_equal((await state(page)).held, ["ShiftLeft", "KeyA"], "held keys"), "keys held");
      await page.evaluate(() => (window as any).harness.setControl(false));
      const messages = await eventually(async () => {
        const got = (await live_record(ctx)).received.filter((m: any) => m.t !== "keyframe" && m.t !== "move");
        expect_equal(got.length, 8, `messages (${JSON.stringify(got)})`);
        return got;
      }, "input messages");
      expect_equal(messages, [
        { t: "key", code: "KeyX", down: true },
        { t: "key", code: "KeyX", down: false },
        { t: "button", x: 0.25, y: 0.5, button: "left", down: true },
        { t: "button", x: 0.25, y: 0.5, button: "left", down: false },
        { t: "key", code: "ShiftLeft", down: true },
        { t: "key", code: "KeyA", down: true },
        { t: "key", code: "KeyA", down: false },
        { t: "key", code: "ShiftLeft", down: false },
      ], "input in order");
      const moves = (await live_record(ctx)).received.filter((m: any) => m.t === "move");
      expect_equal(moves.at(-1), { t: "move", x: 0.25, y: 0.5 }, "last pointer move");
      expect_equal((await state(page)).control, false, "control ended");
      // Out of control, keys stay on the page, even with the picture focused. The socket keeps its
      // order, so once a resize sent after them has arrived, any key they had sent would have
      // arrived too.
      const focused = await page.locator("canvas").evaluate((canvas) => {
        canvas.focus();
        return document.activeElement === canvas;
      });
      expect_true(focused, "the canvas focused again");
      await page.keyboard.up("KeyA");
      await page.keyboard.up("Shift");
      await page.keyboard.press("KeyZ");
      expect_equal(await page.evaluate(() => (window as any).harness.resize(640, 400)), true, "resize sent");
      const after = await eventually(async () => {
        const got = (await live_record(ctx)).received;
        expect_true(got.some((m: any) => m.t === "resize"), "the resize arrived");
        return got;
      }, "the resize after the keys");
      expect_equal(after.filter((m: any) => m.t === "key").length, 6, "no keys after control ended");
    },
  },
  {
    name: "live view: resize while connected refits the stream; while connecting nothing is sent",
    async run(ctx) {
      const { page } = ctx;
      await ctx.sim.control("live", "PUT", { paused: true });
      await connect(ctx);
      await until_status(page, "connecting");
      expect_equal(await page.evaluate(() => (window as any).harness.resize(320, 200)), false, "resize while connecting");
      await ctx.sim.control("live", "PUT", { paused: false });
      await until_status(page, "connected");
      expect_equal(await page.evaluate(() => (window as any).harness.resize(320, 200)), true, "resize while connected");
      await eventually(async () => {
        const s = await state(page);
        expect_equal([s.width, s.height], [320, 180], "picture size after resize");
      }, "the smaller picture", 30_000);
      // A socket that is closing cannot carry it: the panel is told, and connects again instead.
      const closing = await page.evaluate(() => {
        const view = (window as any).harness.view;
        view.ws.ws.close();
        return [view.state.status, view.resize(640, 400)];
      });
      expect_equal(closing, ["connected", false], "resize while the socket closes");
    },
  },
  ...(
    [
      { name: "without an address", base: "", options: {}, detail: "Pair this machine in Settings" },
      {
        name: "to a computer without the stream feature",
        options: { health: { apiVersion: 3, features: ["screen"] } },
        detail: "Update qeld on that computer to see its screen",
      },
    ] as { name: string; base?: string; options: Record<string, unknown>; detail: string }[]
  ).map(
    (c): PageTest => ({
      name: `live view: connecting ${c.name} while a view runs ends that view`,
      async run(ctx) {
        const { page } = ctx;
        await connect(ctx);
        await until_status(page, "connected");
        await page.evaluate(() => (window as any).harness.setControl(true));
        await page.keyboard.down("KeyA");
        await eventually(async () => expect_equal((await state(page)).held, ["KeyA"], "held keys"), "a key held");
        await page.evaluate(([url, token, o]) => (window as any).harness.connect(url, token, o), [c.base ?? ctx.sim.url, ctx.sim.token, c.options] as const);
        const s = await state(page);
        expect_equal([s.status, s.detail, s.control, s.via], ["error", c.detail, false, null], "state after the refused connect");
        await eventually(async () => {
          const record = await live_record(ctx);
          expect_equal([record.sessions[0].deleted, record.sockets], [true, 0], "stream session deleted and socket closed");
          expect_equal(record.received.filter((m: any) => m.t === "key").at(-1), { t: "key", code: "KeyA", down: false }, "the held key released");
        }, "the running view torn down");
        await page.keyboard.up("KeyA");
      },
    }),
  ),
  {
    name: "live view: sound unmutes the picture only while wanted and playing, and mutes it when refused or stopped",
    async run(ctx) {
      const { page } = ctx;
      // This computer's sound is ready (the simulated daemon has none of its own to send).
      await page.route(
        (url) => url.pathname === "/stream",
        async (route) => {
          if (route.request().method() !== "POST") return route.continue();
          const response = await route.fetch();
          await route.fulfill({ response, json: { ...(await response.json()), audio: { status: "ready" } } });
        },
      );
      await connect(ctx, { health: { apiVersion: 3, features: ["stream", "streamAudio"] } }, "on");
      const sound = async () => {
        const s = await state(page);
        return [s.sound, s.soundDetail, s.muted];
      };
      const audio_sent = async () => (await live_record(ctx)).received.filter((m: any) => m.t === "audio");
      const from_computer = (message: Record<string, unknown>) => ctx.sim.control("live/send", "POST", { message: { t: "audio", ...message } });
      const set_sound = (on: boolean) => page.evaluate((on) => (window as any).harness.setSound(on), on);

      expect_equal((await until_status(page, "connected")).transport, "WebRTC", "carrier");
      expect_equal((await live_record(ctx)).sessions[0].audio, true, "sound asked for");
      expect_equal(await sound(), ["off", "", true], "sound off and the picture muted at first");

      await set_sound(true);
      expect_equal(await sound(), ["starting", "", false], "wanted: unmuted while it starts");
      await eventually(async () => expect_equal(await audio_sent(), [{ t: "audio", on: true }], "asked the computer"), "audio on sent");
      await from_computer({ state: "on" });
      await eventually(async () => expect_equal(await sound(), ["on", "", false], "sound on"), "sound on");

      await set_sound(false);
      expect_equal(await sound(), ["off", "", true], "not wanted: muted");
      await eventually(async () => expect_equal((await audio_sent()).at(-1), { t: "audio", on: false }, "told the computer"), "audio off sent");

      // The web view refuses to play with sound: the picture plays on muted and the wish goes.
      await set_sound(true);
      await page.evaluate(() => {
        const { video } = (window as any).harness;
        const play = HTMLMediaElement.prototype.play;
        video.play = function (this: HTMLMediaElement) {
          return this.muted ? play.call(this) : Promise.reject(new DOMException("needs a gesture", "NotAllowedError"));
        };
        video.muted = true;
      });
      await from_computer({ state: "on" });
      await eventually(async () => expect_equal(await sound(), ["off", "Click the speaker to hear it again.", true], "refused"), "the refusal");
      await eventually(async () => expect_equal((await audio_sent()).at(-1), { t: "audio", on: false }, "told the computer"), "audio off after the refusal");
      expect_equal(await page.evaluate(() => (window as any).harness.video.paused), false, "the picture plays on");

      // The computer's sound fails: muted, with its reason.
      await page.evaluate(() => delete (window as any).harness.video.play);
      await set_sound(true);
      expect_equal(await sound(), ["starting", "", false], "wanted again");
      await from_computer({ state: "error", message: "" });
      await eventually(async () => expect_equal(await sound(), ["error", "The sound stopped.", true], "stopped"), "the sound error");
      // The wish went with it: a late "on" changes nothing (the error message after it on the same
      // channel marks when it has been read).
      await from_computer({ state: "on" });
      await ctx.sim.control("live/send", "POST", { message: { t: "error", about: "sound", message: "late on read" } });
      await eventually(async () => expect_true((await state(page)).lines.includes("live: sound: late on read"), "the marker line"), "the marker");
      expect_equal(await sound(), ["error", "The sound stopped.", true], "still stopped");
      await from_computer({ state: "unavailable", message: "No sound device" });
      await eventually(async () => expect_equal(await sound(), ["unavailable", "No sound device", true], "unavailable"), "unavailable");
    },
  },
  {
    name: "live view: a peer connection that cannot be created leaves the picture to the WebSocket",
    async run(ctx) {
      await ctx.page.addInitScript(() => {
        (window as any).RTCPeerConnection = function () {
          throw new Error("too many peer connections");
        };
      });
      await connect(ctx, {}, "on");
      const s = await until_status(ctx.page, "connected");
      expect_equal([s.transport, s.element], ["WebSocket", "canvas"], "carrier and surface");
      expect_true(s.lines.includes("live: WebRTC is unavailable here (too many peer connections), using the WebSocket"), "the console line");
      expect_equal((await live_record(ctx)).sessions[0].offer, "", "an empty offer");
    },
  },
  {
    name: "live view: a peer connection that cannot be created, without a decoder, fails with its error",
    async run(ctx) {
      await ctx.page.addInitScript(() => {
        (window as any).RTCPeerConnection = function () {
          throw new Error("too many peer connections");
        };
        delete (window as any).VideoDecoder;
        delete (window as any).MediaSource;
      });
      await connect(ctx, {}, "on");
      const s = await until_status(ctx.page, "error");
      expect_equal(s.detail, "too many peer connections", "detail");
      expect_equal((await live_record(ctx)).sessions.length, 0, "no stream session asked for");
    },
  },
  {
    name: "live view: a computer that never answers for its ICE servers fails the attempt after 15 s",
    timeoutMs: 60_000,
    async run(ctx) {
      await ctx.sim.control("delay", "POST", { path: "/stream/ice", ms: 120_000 });
      await connect(ctx, { health: { apiVersion: 3, features: ["stream", "streamIce"] } }, "on");
      await until_status(ctx.page, "connecting");
      await eventually(async () => expect_equal((await ctx.sim.control("requests?path=/stream/ice", "GET")).length, 1, "ICE request"), "the ICE request");
      const s = await until_status(ctx.page, "error", 40_000);
      expect_equal(s.detail, "The live view did not start. Is the computer reachable from here?", "detail");
      expect_equal((await live_record(ctx)).sessions.length, 0, "no stream session asked for");
    },
  },
];
