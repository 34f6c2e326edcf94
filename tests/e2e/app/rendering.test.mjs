// How the web view paints: without compositing when the machine's only OpenGL is a software
// renderer (as under Xvfb here), and as the user asks when the web view's own setting is given.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { withApp, processesMarked } from "./lib/harness.mjs";

const hardwareRenderer =
  existsSync("/dev/nvidiactl") || (existsSync("/dev/dri") && readdirSync("/dev/dri").some((n) => n.startsWith("renderD")));

// The names of the threads of the program's web process: a compositing one runs a compositor
// thread, and on Mesa's software renderer its rasteriser threads.
function webProcessThreads(marker) {
  for (const pid of processesMarked(marker)) {
    if (readFileSync(`/proc/${pid}/comm`, "utf8").trim() !== "WebKitWebProces") continue;
    return readdirSync(`/proc/${pid}/task`).map((t) => readFileSync(`/proc/${pid}/task/${t}/comm`, "utf8").trim());
  }
  return null;
}

const cases = [
  { name: "the machine's only OpenGL is a software renderer", env: {}, compositing: false, skip: hardwareRenderer },
  { name: "the user forces the web view's compositing", env: { WEBKIT_FORCE_COMPOSITING_MODE: "1" }, compositing: true },
];

for (const c of cases) {
  test(`the page paints ${c.compositing ? "with" : "without"} compositing when ${c.name}`, { skip: c.skip && "this machine has a graphics device" }, async () => {
    await withApp(c.env, async (app, { marker }) => {
      // The page shows its content either way.
      const shown = await app.run(`async () => {
        for (let i = 0; i < 300 && !document.querySelector("#root")?.childElementCount; i++) await new Promise((r) => setTimeout(r, 20));
        return document.querySelector("#root").childElementCount;
      }`);
      assert.ok(shown.ok && shown.value > 0, "the app root shows nothing");
      const threads = webProcessThreads(marker);
      assert.ok(threads, "no web process found");
      assert.equal(threads.some((t) => /Compositor|llvmpipe/.test(t)), c.compositing, threads.join(","));
    });
  });
}
