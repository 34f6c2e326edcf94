// The window in the dark theme never shows a light frame between being mapped and the app root
// rendering: the screen is recorded (ffmpeg's X11 grabber) from before the program starts until
// its root has shown, and every frame is checked in the window's area.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { startApp, freshHome, closeApp, waitFor, sleep, processesMarked, shippedBinary } from "./lib/harness.mjs";

// Frames are shrunk by this factor (area average), so a frame is small enough to keep and a
// near-white block means a large light area, not a light glyph.
const SHRINK = 8;
const FPS = 30;

function screenSize() {
  const info = execFileSync("xwininfo", ["-root"], { encoding: "utf8" });
  return { width: Number(/Width: (\d+)/.exec(info)[1]), height: Number(/Height: (\d+)/.exec(info)[1]) };
}

// Records the whole screen until stopped; `frames` holds one RGB buffer per frame.
function record() {
  const { width, height } = screenSize();
  const w = Math.floor(width / SHRINK), h = Math.floor(height / SHRINK);
  const size = w * h * 3;
  const ffmpeg = spawn("ffmpeg", [
    "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", String(FPS),
    "-video_size", `${width}x${height}`, "-i", process.env.DISPLAY,
    "-vf", `scale=${w}:${h}:flags=area`, "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1",
  ], { stdio: ["ignore", "pipe", "pipe"] });
  const frames = [];
  let pending = Buffer.alloc(0);
  ffmpeg.stderr.on("data", (d) => process.stderr.write(d));
  ffmpeg.stdout.on("data", (d) => {
    pending = Buffer.concat([pending, d]);
    while (pending.length >= size) {
      frames.push(pending.subarray(0, size));
      pending = pending.subarray(size);
    }
  });
  const ended = new Promise((ok) => ffmpeg.once("exit", ok));
  return {
    w, h, frames,
    async stop() {
      ffmpeg.kill("SIGINT");
      await ended;
    },
  };
}

// The program window's place on the screen, in shrunk pixels: the largest window titled "Qel"
// (GTK also makes small unmapped ones of the same name).
function windowArea() {
  let tree;
  try {
    tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch {
    // A window that went away between listing the tree and asking for its place (a start-up
    // window of the toolkit, or the last test's closing one) fails the query: look again.
    return null;
  }
  let best = null;
  for (const m of tree.matchAll(/"Qel":.*?(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)/g)) {
    const [w, h, x, y] = m.slice(1).map(Number);
    if (!best || w * h > best.w * best.h) best = { x, y, w, h };
  }
  if (!best || best.w < 100) return null;
  // Whole shrunk pixels inside the window only.
  return {
    x: Math.ceil(best.x / SHRINK),
    y: Math.ceil(best.y / SHRINK),
    w: Math.floor(best.w / SHRINK) - 1,
    h: Math.floor(best.h / SHRINK) - 1,
  };
}

// Share of the area's blocks that are near white, and of those that are dark.
function shades(frame, stride, area) {
  let light = 0, dark = 0;
  for (let y = area.y; y < area.y + area.h; y++) {
    for (let x = area.x; x < area.x + area.w; x++) {
      const i = (y * stride + x) * 3;
      const min = Math.min(frame[i], frame[i + 1], frame[i + 2]);
      const max = Math.max(frame[i], frame[i + 1], frame[i + 2]);
      if (min >= 220) light++;
      if (max <= 60) dark++;
    }
  }
  const all = area.w * area.h;
  return { light: light / all, dark: dark / all };
}

// Distinct colours (coarsely) in the area: one while the window shows a plain background, more
// once the app root has drawn its content.
function colours(frame, stride, area) {
  const seen = new Set();
  for (let y = area.y; y < area.y + area.h; y++) {
    for (let x = area.x; x < area.x + area.w; x++) {
      const i = (y * stride + x) * 3;
      seen.add(((frame[i] >> 4) << 8) | ((frame[i + 1] >> 4) << 4) | (frame[i + 2] >> 4));
    }
  }
  return seen.size;
}

// Starts the program itself (a driver session would keep the web view from drawing to the screen)
// while the screen is recorded, until the window shows the app root's content; answers every
// frame's shades in the window's area.
async function startRecorded(env) {
  const marker = randomUUID();
  const rec = record();
  await waitFor("the screen recorder", () => rec.frames.length > 0, 30000);
  const program = spawn(shippedBinary, [], { env: { ...process.env, ...env, QEL_E2E_MARK: marker }, stdio: "ignore" });
  let area;
  try {
    area = await waitFor("the program window", () => windowArea(), 60000);
    await waitFor("the app root's content", () => colours(rec.frames.at(-1), rec.w, area) >= 3, 60000);
    await sleep(500);
  } finally {
    await rec.stop();
    program.kill("SIGTERM");
    await waitFor("the program and its helpers to end", () => processesMarked(marker).length === 0, 60000);
  }
  return rec.frames.map((f) => shades(f, rec.w, area));
}

function assertNoLightFrame(seen) {
  assert.ok(seen.length > 5, `too few frames recorded: ${seen.length}`);
  assert.ok(seen.at(-1).dark > 0.5, "the app root was not seen in the dark theme");
  const light = seen.map((s, i) => ({ i, ...s })).filter((s) => s.light > 0.25);
  assert.deepEqual(light.map((s) => `frame ${s.i}: ${Math.round(s.light * 100)}% near white`), []);
}

const cases = [
  {
    name: "the system asks for a dark scheme and the theme follows the system",
    env: { GTK_THEME: "Adwaita:dark" },
    choose: null,
  },
  {
    name: "the theme was set to dark on a light system",
    env: {},
    choose: "Dark",
  },
];

for (const c of cases) {
  test(`no light frame at start when ${c.name}`, async () => {
    const home = freshHome();
    try {
      const env = { ...home.env, ...c.env };
      if (c.choose) {
        // The page keeps the choice itself; a first run stores it as the user would.
        const marker = randomUUID();
        const first = await startApp({ env: { ...env, QEL_E2E_MARK: marker } });
        try {
          await waitFor("the app root", () => first.script("return document.getElementById('root')?.childElementCount > 0"));
          await first.click("//button[span[normalize-space()='Settings']]");
          await first.click("//button[normalize-space()='Appearance']");
          await first.click(`//button[@role='radio'][normalize-space()='${c.choose}']`);
          await waitFor("the page in the chosen theme", () => first.script("return document.documentElement.classList.contains('dark')"));
        } finally {
          await closeApp(first, marker);
        }
      }
      assertNoLightFrame(await startRecorded(env));
    } finally {
      home.remove();
    }
  });
}
