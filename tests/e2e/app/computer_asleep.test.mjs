// A window started while its computer sleeps (the daemon takes connections and answers nothing),
// seen in the real window: from the first Health read that gets no answer, the header's status,
// the sidebar's dot and the sync line read Offline together, and they keep reading it while each
// next read of the back-off is on its way, instead of going blank until it too gets no answer.
// The computer's thaw brings the remembered conversation and the status back.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { startApp, pageReady, freshHome, closeApp, waitFor } from "./lib/harness.mjs";
import { privateBus, startSim } from "./lib/services.mjs";
import { pairThroughDialog, untilShown } from "./lib/conversation.mjs";

const TITLE = "Notes on the garden";

let home, bus, sim, app, env;
const mark = randomUUID();

// Installed once in the page: every change of what the computer reads as is noted with the page's
// own clock as the window commits it, so a blank that shows only between two looks is still seen.
const WATCH = `
  const read = () => {
    const status = document.querySelector("[data-computer-status]");
    const block = document.querySelector('nav[aria-label="Computers"] [data-computer]');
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
  if (!window.__asleep) {
    const w = (window.__asleep = { read, changes: [], health: [] });
    // Each Health read the page makes, with the page's clock when it left and when it ended.
    const fetch = window.fetch;
    window.fetch = (input, init) => {
      const url = String(input instanceof Request ? input.url : input);
      const promise = fetch(input, init);
      if (new URL(url, location.href).pathname === "/health") {
        const read = { at: Date.now(), ended: null };
        w.health.push(read);
        const end = () => (read.ended = Date.now());
        promise.then(end, end);
      }
      return promise;
    };
    const note = () => {
      const now = read();
      const last = w.changes[w.changes.length - 1]?.state;
      if (!last || JSON.stringify(last) !== JSON.stringify(now)) w.changes.push({ at: Date.now(), state: now });
    };
    new MutationObserver(note).observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    note();
  }
  return window.__asleep.read();`;

const offlineEverywhere = (s) =>
  !!s.status && s.status.startsWith("offline: ") && s.status.includes("Offline") && s.dot === "offline" && !!s.sync && s.sync.startsWith("offline: ");

before(async () => {
  home = freshHome();
  bus = await privateBus({ home, secretService: false });
  sim = await startSim();
  await sim.control("seed", "POST", { turns: 1, title: TITLE });
  env = { ...home.env, ...bus.env, QEL_E2E_MARK: mark };
  app = await startApp({ env });
  await pageReady(app);
  await pairThroughDialog(app, sim);
  // Opened once, so that the next start remembers it.
  const row = `//nav[@aria-label='Computers']//button[contains(normalize-space(), '${TITLE}')]`;
  await app.element(row, 60000);
  await app.click(row);
  await untilShown(app, "the finished conversation", (s) => s.view === "chat" && s.turns.length === 1 && s.sync === "");
  await closeApp(app, mark);
  app = null;
});

after(async () => {
  if (app) await closeApp(app, mark).catch(() => {});
  await sim?.control("freeze", "PUT", { frozen: false }).catch(() => {});
  await sim?.stop();
  await bus?.stop();
  home?.remove();
});

test("a window started while its computer sleeps reads Offline in the header, the sidebar and the sync line from its first Health read on, also while each next read is on its way, and the thaw brings it back", async () => {
  await sim.control("freeze", "PUT", { frozen: true });
  const started = Date.now();
  app = await startApp({ env });
  await pageReady(app);
  await app.script(WATCH);
  // The first read is given up after 8 s.
  await waitFor("Offline everywhere", async () => offlineEverywhere(await app.script(WATCH)), 60000);
  const changes = () => app.script(`return window.__asleep.changes;`);
  const firstOffline = (await changes()).find((c) => offlineEverywhere(c.state)).at;
  // A read that left after the window read Offline, and the one after it: the first has ended.
  // A read that left after the window read Offline has ended (given up after its 8 s).
  const reads = () => app.script(`return window.__asleep.health;`);
  await waitFor("a Health read after Offline to end", async () => (await reads()).some((r) => r.at > firstOffline && r.ended !== null), 60000);
  const noted = await changes();
  const from = noted.findIndex((c) => offlineEverywhere(c.state));
  const odd = noted.slice(from).filter((c) => !offlineEverywhere(c.state) || c.state.expanded !== "true");
  assert.deepEqual(odd.map((c) => c.state), [], "what the window showed besides Offline everywhere with the computer unfolded");

  const thawed = Date.now();
  await sim.control("freeze", "PUT", { frozen: false });
  await untilShown(app, "the remembered conversation", (s) => s.view === "chat" && s.turns.length === 1 && s.sync === "", 60000);
  await waitFor("the sidebar's dot online", async () => (await app.script(WATCH)).dot === "success", 60000);
  console.log(`window started with its computer asleep → Offline everywhere: ${((firstOffline - started) / 1000).toFixed(2)} s after the start; thaw → the conversation shown: ${((Date.now() - thawed) / 1000).toFixed(2)} s`);
});
