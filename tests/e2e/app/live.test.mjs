// The live desktop in the real program: WebKitGTK has no WebRTC, so the picture comes over the
// WebSocket and is decoded by WebCodecs (GStreamer's libav) onto the canvas.
import { test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { waitFor } from "./lib/harness.mjs";
import { livePanel, SCREEN, STAGE } from "./lib/live.mjs";

const GREEN = [32, 160, 96];
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) < 24);

test("the side panel shows the simulated desktop live over the WebSocket and types into it", async () => {
  const { app, sim, stop } = await livePanel(randomUUID());
  try {
    const stage = () => app.script(STAGE);
    // Asleep: snapshots, revalidated with the ETag of the last one.
    await waitFor("a snapshot revalidated with 304", async () => (await sim.control("live", "GET")).snapshots.notModified >= 1, 60000);
    assert.match((await stage()).text, /Asleep/);
    assert.equal(await app.script(`return typeof RTCPeerConnection;`), "undefined", "this web view has no WebRTC");

    await app.click(`${SCREEN}//button[contains(., 'Asleep')]`);
    // On a loaded machine the first picture can miss the engine's 15 s start time-out; the panel
    // then offers to try again, as a user would.
    let retries = 2;
    const first = await waitFor("a painted frame of the pattern", async () => {
      const s = await stage();
      if (s.text.includes("Live view unavailable") && retries-- > 0) await app.click(`${SCREEN}//button[contains(., 'Live view unavailable')]`);
      return s.picture && near(s.picture.colour, GREEN) && s;
    }, 90000);
    await waitFor("later frames", async () => {
      const s = await stage();
      return s.picture && s.picture.counter > first.picture.counter;
    }, 30000);
    const readout = await waitFor("the readout", async () => {
      const s = await stage();
      return s.badge && /^ Live · \d+ kB\/s$/.test(s.badge) && /\d+ fps · \d+ kB\/s · WebSocket/.test(s.readout) && s;
    }, 30000);
    assert.match(readout.readout, /^\d+×\d+ · /);

    await app.click(`${SCREEN}//button[contains(., 'Take control')]`);
    await waitFor("control", async () => (await stage()).text.includes("You're in control"), 30000);
    await app.type(`${SCREEN}//canvas`, "k");
    const keys = await waitFor("the key on the computer", async () => {
      const got = (await sim.control("live", "GET")).received.filter((m) => m.t === "key");
      return got.length >= 2 && got;
    }, 30000);
    assert.deepEqual(keys, [{ t: "key", code: "KeyK", down: true }, { t: "key", code: "KeyK", down: false }]);

    // Beside the screen, the Activity list follows a turn as it runs: its steps (not the agent's
    // thinking) in order, each with its title.
    await sim.control("agent", "PUT", { stepMs: 150 });
    await app.type("//textarea[@aria-label='Task prompt']", "Run the tests\uE007");
    await waitFor("the turn to end", () => app.script(`return !!document.querySelector('[data-item-type="footer"]');`), 60000);
    const { token } = await sim.control("info", "GET");
    const [session] = (await sim.control("conversations", "GET")).sessions;
    const detail = await (await fetch(`${sim.url}/sessions/${session.id}`, { headers: { Authorization: `Bearer ${token}` } })).json();
    const steps = detail.activities.filter((a) => a.kind !== "reasoning");
    assert.ok(steps.length >= 1 && steps.length < detail.activities.length, "steps besides the thinking");
    const rows = await app.script(`return [...document.querySelectorAll("[data-activity-list] li")].map((li) => [li.dataset.step, li.textContent]);`);
    assert.deepEqual(rows.map(([id]) => id), steps.map((a) => a.id));
    rows.forEach(([, text], i) => assert.ok(text.includes(steps[i].title), `row ${i} shows "${steps[i].title}"`));
  } finally {
    await stop();
  }
});
