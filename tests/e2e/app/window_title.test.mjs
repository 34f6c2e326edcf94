// The window's own title, as the title bar, the task bar and the window switcher read it through
// X: it follows the page's title, which counts the conversations waiting for the user.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { processesMarked, shippedBinary, waitFor, withApp } from "./lib/harness.mjs";
import { startSim } from "./lib/services.mjs";
import { pairThroughDialog } from "./lib/conversation.mjs";

const exec = promisify(execFile);

// The names of this program's visible windows, as the window manager reads them; windows of other
// programs on the display (an earlier test's, say) are not its.
async function windowNames(marker) {
  const names = [];
  for (const pid of processesMarked(marker, shippedBinary)) {
    const found = await exec("xdotool", ["search", "--onlyvisible", "--pid", String(pid)]).catch(() => ({ stdout: "" }));
    for (const id of found.stdout.split("\n").filter(Boolean)) {
      const name = await exec("xprop", ["-id", id, "_NET_WM_NAME"]).catch(() => ({ stdout: "" }));
      const match = /= "(.*)"$/m.exec(name.stdout);
      if (match) names.push(match[1]);
    }
  }
  return names;
}

const titled = (marker, title) => waitFor(`the window titled "${title}"`, async () => {
  const names = await windowNames(marker);
  return names.length === 1 && names[0] === title ? names : null;
});

async function daemon(sim, method, path, body) {
  const { token } = await sim.control("info", "GET");
  const res = await fetch(`${sim.url}${path}`, {
    method,
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.status === 204 ? null : res.json();
}

test("the window's title counts the conversations waiting for the user, and says Qel again when none waits", async () => {
  const sim = await startSim();
  try {
    await sim.control("agent", "PUT", { stepMs: 20 });
    await withApp({}, async (app, { marker }) => {
      await pairThroughDialog(app, sim);
      await titled(marker, "Qel");

      const started = [];
      for (const name of ["Tidy up", "Clean the cache"]) {
        const { sessionId } = await daemon(sim, "POST", "/tasks", { prompt: `${name}: delete the build folder, ask for approval` });
        started.push(sessionId);
      }
      await titled(marker, "(2) Qel");
      assert.equal(await app.script("return document.title;"), "(2) Qel");

      await daemon(sim, "PATCH", `/sessions/${started[0]}`, { archived: true });
      await titled(marker, "(1) Qel");
      await daemon(sim, "PATCH", `/sessions/${started[1]}`, { archived: true });
      await titled(marker, "Qel");
    });
  } finally {
    await sim.stop();
  }
});
