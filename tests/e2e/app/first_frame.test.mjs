// The window's first frames in a dark desktop theme, recorded from the virtual display: none of
// them may be white while the program starts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { freshHome, shippedBinary, sleep } from "./lib/harness.mjs";

// The window opens at the top left corner of the display (no window manager): a corner of it is enough.
const W = 400, H = 300, FPS = 10;

/** Records the display as raw RGB frames; answers a function that stops and hands them over. */
function record() {
  const ffmpeg = spawn("ffmpeg", ["-loglevel", "error", "-f", "x11grab", "-framerate", String(FPS), "-video_size", `${W}x${H}`,
    "-i", process.env.DISPLAY, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"], { stdio: ["ignore", "pipe", "inherit"] });
  const chunks = [];
  let size = 0;
  ffmpeg.stdout.on("data", (d) => { chunks.push(d); size += d.length; });
  return {
    frames: () => Math.floor(size / (W * H * 3)),
    last() {
      const all = Buffer.concat(chunks.slice(-Math.ceil((2 * W * H * 3) / 65536) - 2));
      const n = Math.floor(all.length / (W * H * 3));
      return n > 0 ? all.subarray(all.length - (all.length % (W * H * 3)) - W * H * 3, all.length - (all.length % (W * H * 3))) : null;
    },
    async stop() {
      ffmpeg.kill("SIGTERM");
      await new Promise((r) => ffmpeg.once("exit", r));
      const all = Buffer.concat(chunks);
      const frames = [];
      for (let at = 0; at + W * H * 3 <= all.length; at += W * H * 3) frames.push(all.subarray(at, at + W * H * 3));
      return frames;
    },
  };
}

/** Shares of pure white and of the dark page colour among a frame's pixels. */
function shares(frame) {
  let white = 0, dark = 0;
  for (let i = 0; i < frame.length; i += 3) {
    const [r, g, b] = [frame[i], frame[i + 1], frame[i + 2]];
    if (r === 255 && g === 255 && b === 255) white++;
    else if (r === 11 && g === 12 && b === 15) dark++;
  }
  return { white: white / (W * H), dark: dark / (W * H) };
}

test("in a dark desktop theme the window is dark from its first frame", { timeout: 180000 }, async () => {
  const home = freshHome();
  mkdirSync(join(home.root, "config/gtk-3.0"), { recursive: true });
  writeFileSync(join(home.root, "config/gtk-3.0/settings.ini"), "[Settings]\ngtk-application-prefer-dark-theme=1\n");
  const recorder = record();
  let program;
  try {
    while (recorder.frames() < 3) await sleep(50);
    program = spawn(shippedBinary, [], { env: { ...process.env, ...home.env }, stdio: "ignore" });
    // A busy machine may take many seconds to show the page; then a few more frames are kept.
    const end = Date.now() + 90000;
    while (Date.now() < end && program.exitCode === null) {
      await sleep(500);
      const frame = recorder.last();
      if (frame && shares(frame).dark > 0.2) break;
    }
    await sleep(2000);
  } finally {
    program?.kill("SIGTERM");
    var frames = await recorder.stop();
    home.remove();
  }
  const measured = frames.map(shares);
  const shown = measured.findIndex((m) => m.dark > 0.2);
  assert.ok(shown >= 0, "the window was never seen in the dark page colour");
  const flashes = measured.map((m, i) => [i, m.white]).filter(([, white]) => white > 0.05);
  assert.deepEqual(flashes, [], `frames with white (index, share) among ${frames.length}`);
});
