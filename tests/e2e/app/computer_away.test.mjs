// A paired computer that stops answering (the simulated daemon cuts every connection, as a
// computer switched off on the same address) and comes back, seen in the real window with a
// finished conversation open: the header's status, the sidebar's dot, the transcript's sync line
// and Send follow one state, a send cut off on its way is told in words rather than in the web
// view's own network text, and the computer's return gives Send back with the draft still there,
// without a click. The seconds each change takes in the window are printed, not asserted.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { startApp, pageReady, freshHome, closeApp, waitFor } from "./lib/harness.mjs";
import { privateBus, startSim } from "./lib/services.mjs";
import { pairThroughDialog, untilShown } from "./lib/conversation.mjs";

const ENTER = "\uE007";
const CTRL = "\uE009";
const RELEASE = "\uE000";
const BACKSPACE = "\uE003";
const PROMPT_FIELD = 'textarea[aria-label="Task prompt"]';
const TITLE = "Notes on the garden";
const NAME = "qeld-sim";
const NOT_SENT = `${NAME} is not reachable. Your message was not sent.`;

let home, bus, sim, app;
const mark = randomUUID();

// Installed once in the page: every change of what the tests read is noted with the page's own
// clock as the window commits it, so a state that shows only briefly between two looks from here
// (an error, the web view's "Load failed") is still seen, and the figures are the window's.
const WATCH = `
  const read = () => {
    const status = document.querySelector("[data-computer-status]");
    const dot = document.querySelector('nav[aria-label="Computers"] [data-computer] [data-computer-state]');
    const send = document.querySelector('button[aria-label="Send"]');
    const field = document.querySelector('${PROMPT_FIELD}');
    return {
      status: status ? status.getAttribute("data-computer-status") : null,
      statusText: status ? status.textContent : "",
      dot: dot ? dot.getAttribute("data-computer-state") : null,
      sync: document.querySelector('[data-sync="offline"]')?.textContent ?? null,
      send: !!send && !send.disabled,
      draft: field ? field.value : null,
      alerts: [...document.querySelectorAll('[role="alert"]')].map((a) => a.textContent.trim()).filter((t) => t !== ""),
    };
  };
  if (!window.__away) {
    const w = (window.__away = { read, changes: [], loadFailed: [] });
    const note = () => {
      const now = read();
      const last = w.changes[w.changes.length - 1]?.state;
      if (!last || JSON.stringify(last) !== JSON.stringify(now)) w.changes.push({ at: Date.now(), state: now });
      const text = document.body.textContent;
      if (/Load failed/i.test(text)) w.loadFailed.push(text.slice(Math.max(0, text.search(/Load failed/i) - 80), text.search(/Load failed/i) + 40));
    };
    new MutationObserver(note).observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    // A draft typed is a property, not an attribute: the field's input events are noted too.
    document.addEventListener("input", note, true);
    note();
  }
  return window.__away.read();`;

const shown = () => app.script(WATCH);
// The changes the window noted since `from` (the page's and this process's clocks are the same).
const changesSince = (from) => app.script(`return window.__away.changes.filter((c) => c.at >= arguments[0]);`, from);
const loadFailed = () => app.script(`return window.__away.loadFailed;`);
// Waits for the window to show what `check` accepts; a time-out tells what it showed last.
async function untilState(what, check, timeoutMs = 60000) {
  let last = null;
  try {
    return await waitFor(what, async () => {
      last = await shown();
      return check(last) && last;
    }, timeoutMs);
  } catch (error) {
    throw new Error(`${error.message}; the window showed ${JSON.stringify(last)}`);
  }
}
const seconds = (ms) => (ms === null ? "not noted" : (ms / 1000).toFixed(2));
// The first change at or after `from` that satisfies `check`, as the window noted it.
async function firstNoted(from, check) {
  const found = (await changesSince(from)).find((c) => check(c.state));
  return found ? found.at - from : null;
}
const offline = (s) => s.status === "offline" && /Offline/.test(s.statusText);
const tasksOnDaemon = async () => (await sim.control("conversations", "GET")).tasks.length;

async function away(value) {
  await sim.control("away", "PUT", { away: value });
}

// Each road starts from a computer that answers, whatever the one before left.
async function road(run, tidy = async () => {}) {
  try {
    await run();
  } finally {
    await away(false);
    await sim.control("release", "POST", {});
    await tidy();
  }
}

// Online, the event stream open (it is what tells of a stop at once), Send offered for `draft`.
async function onlineWithDraft(draft) {
  await waitFor("the computer's event stream", async () => (await sim.control("info", "GET")).streams >= 1);
  return untilState(
    "the computer online with Send enabled for the draft",
    (s) => s.status !== "offline" && s.status !== "unknown" && s.dot === "success" && s.sync === null && s.send && s.draft === draft && s.alerts.length === 0,
  );
}

before(async () => {
  home = freshHome();
  bus = await privateBus({ home, secretService: false });
  sim = await startSim();
  await sim.control("seed", "POST", { turns: 1, title: TITLE });
  app = await startApp({ env: { ...home.env, ...bus.env, QEL_E2E_MARK: mark } });
  await pageReady(app);
  await pairThroughDialog(app, sim);
  const row = `//nav[@aria-label='Computers']//button[contains(normalize-space(), '${TITLE}')]`;
  await app.element(row, 60000);
  await app.click(row);
  await untilShown(app, "the finished conversation", (s) => s.view === "chat" && s.turns.length === 1 && s.turns[0].status === "succeeded" && s.composer && s.sync === "");
  await shown();
});

after(async () => {
  if (app) await closeApp(app, mark).catch(() => {});
  await sim?.control("away", "PUT", { away: false }).catch(() => {});
  await sim?.stop();
  await bus?.stop();
  home?.remove();
});

test("a computer that stops reads Offline in the header, the sidebar and the transcript, Send is unavailable with no web view error, and its return enables Send with the draft kept", () => road(async () => {
  const draft = "Are you still there?";
  await app.type(PROMPT_FIELD, draft);
  await onlineWithDraft(draft);
  assert.equal(await tasksOnDaemon(), 1);

  const stopped = Date.now();
  await away(true);
  const everywhere = (s) => offline(s) && s.dot === "offline" && s.sync !== null && !s.send;
  await untilState("the header to read Offline", offline);
  // The sidebar, the sync line and Send read the same Health failure; the conversation store
  // hears of it a frame after the header, so they are awaited, not compared with one look.
  const all = await untilState("the sidebar, the sync line and Send to follow", everywhere);
  assert.equal(all.sync, "Offline · showing saved copy");
  assert.equal(all.draft, draft);
  assert.deepEqual(all.alerts, []);
  const toOffline = await firstNoted(stopped, offline);
  const toEverywhere = await firstNoted(stopped, everywhere);

  // Enter while offline sends nothing: the draft stays, Send stays unavailable.
  await app.type(PROMPT_FIELD, ENTER);
  const pressed = await shown();
  assert.equal(pressed.draft, draft);
  assert.equal(pressed.send, false);

  const returned = Date.now();
  await away(false);
  const back = await untilState("Send enabled again", (s) => s.send);
  const toSend = await firstNoted(returned, (s) => s.send);
  assert.equal(back.draft, draft, "the draft is kept");
  assert.notEqual(back.status, "offline");
  assert.doesNotMatch(back.statusText, /Offline/);
  await untilState("the sidebar and the sync line back online", (s) => s.dot === "success" && s.sync === null);
  assert.equal(await tasksOnDaemon(), 1, "nothing was sent while offline");

  const noted = await changesSince(stopped);
  assert.deepEqual(noted.flatMap((c) => c.state.alerts), [], "no error was shown at any time");
  assert.deepEqual(await loadFailed(), []);
  // The return is seen at the next Health read of the back-off or when the event stream connects
  // again, whichever comes first, so the last figure depends on how long the computer was away.
  console.log(`computer stopped → header "Offline": ${seconds(toOffline)} s, sidebar, sync line and Send too: ${seconds(toEverywhere)} s; computer back after ${seconds(returned - stopped)} s away → Send enabled: ${seconds(toSend)} s`);
}));

test("a send cut off by the computer going away says in the computer's name that it was not sent, and its return clears that and enables Send with the draft kept", () => road(async () => {
  const draft = "Count the words in notes.txt";
  // Whatever an earlier road left in the composer goes first, as a user would clear it.
  await app.type(PROMPT_FIELD, `${CTRL}a${RELEASE}`);
  await app.type(PROMPT_FIELD, BACKSPACE);
  await untilState("an empty composer", (s) => s.draft === "");
  await app.type(PROMPT_FIELD, draft);
  await onlineWithDraft(draft);

  // The send is caught on its way, then its connection is cut with every other.
  await sim.control("hold", "POST", { path: "/tasks", method: "POST" });
  await app.type(PROMPT_FIELD, ENTER);
  await waitFor("the send held by the computer", async () => (await sim.control("held", "GET")).some((h) => h.method === "POST" && h.path === "/tasks"));
  const cut = Date.now();
  await away(true);
  const failed = await untilState("the failed send's words", (s) => s.alerts.length > 0);
  assert.deepEqual(failed.alerts, [NOT_SENT]);
  assert.equal(failed.draft, draft, "the draft is kept");
  assert.equal(failed.send, false);
  const off = await untilState("the header to read Offline", (s) => offline(s) && s.dot === "offline" && s.sync !== null);
  assert.deepEqual(off.alerts, [NOT_SENT]);
  assert.ok(off.statusText.startsWith(NAME), "the words name the computer as the header does");
  const toWords = await firstNoted(cut, (s) => s.alerts.length > 0);

  const returned = Date.now();
  await away(false);
  const back = await untilState("the error gone and Send enabled", (s) => s.alerts.length === 0 && s.send);
  const toSend = await firstNoted(returned, (s) => s.alerts.length === 0 && s.send);
  assert.equal(back.draft, draft, "the draft is kept");
  assert.notEqual(back.status, "offline");
  assert.equal(await tasksOnDaemon(), 1, "the send that was cut off started no turn");
  assert.equal((await untilShown(app, "the conversation", (s) => s.turns.length >= 1)).turns.length, 1);

  const noted = await changesSince(cut);
  assert.deepEqual([...new Set(noted.flatMap((c) => c.state.alerts))], [NOT_SENT], "no other words were shown");
  assert.deepEqual(await loadFailed(), []);
  console.log(`send cut off → its words shown: ${seconds(toWords)} s; computer back after ${seconds(returned - cut)} s away → error gone and Send enabled: ${seconds(toSend)} s`);
}));

// The computer's event stream after an outage. The daemon asks for a 60 s reconnect delay, so a
// stream left to its own back-off after an outage could not be open again for a minute: only
// the computer's return, seen by Health, can bring it back in the time this test allows. The goal
// (open within 2 s of Health seeing the computer back; a stop then "Offline" within 5 s) is
// printed; the bounds asserted are far wider, to tell a stream woken by the return from one left
// waiting, not to time it.
const LONG_RETRY_MS = 60_000;
const RESTART_DOWN_MS = 8_000;
const streamsOpen = async () => (await sim.control("info", "GET")).streams;
// The test's clock when the daemon first holds an open global stream again.
async function streamOpenAt(what, timeoutMs) {
  await waitFor(what, async () => (await streamsOpen()) >= 1, timeoutMs);
  return Date.now();
}

const outages = {
  // Away long enough for a stream without the return to have grown its wait.
  away: {
    begin: () => away(true),
    hold: async () => {
      await untilState("the header to read Offline", offline);
      await new Promise((r) => setTimeout(r, 20_000));
    },
    end: () => away(false),
  },
  // Frozen until the stream, silent, has been given up and waits to try again.
  frozen: {
    begin: async () => {
      // A stream heeds silence only once its daemon has kept it alive again and again; with the
      // retry field first there is no greeting, and the timer's second keep-alive is 30 s away.
      for (let i = 0; i < 2; i++) assert.ok((await sim.control("keep-alive", "POST")).sent >= 1, "a global stream kept alive");
      await sim.control("freeze", "PUT", { frozen: true });
    },
    hold: async () => {
      await waitFor("the silent stream to be given up", async () => (await streamsOpen()) === 0, 60_000);
      await untilState("the header to read Offline", offline, 30_000);
      await new Promise((r) => setTimeout(r, 3_000));
    },
    end: () => sim.control("freeze", "PUT", { frozen: false }),
  },
  // Restarted, with its connections cut for a few seconds: it is back when they end.
  restarted: {
    begin: async () => {
      outages.restarted.upAt = Date.now() + RESTART_DOWN_MS;
      await sim.control("restart", "POST", { downMs: RESTART_DOWN_MS });
    },
    hold: () => untilState("the header to read Offline", offline, 30_000),
    // Gives the time it is back: the end of the cut, not the end of this wait.
    end: async () => {
      await new Promise((r) => setTimeout(r, Math.max(0, outages.restarted.upAt - Date.now())));
      return outages.restarted.upAt;
    },
  },
};

for (const [outage, how] of Object.entries(outages)) {
  test(`after the computer was ${outage}, its event stream opens again as soon as Health sees it back, and a stop then reads Offline at once`, () => road(async () => {
    await sim.control("config", "PUT", { retry: LONG_RETRY_MS });
    // The delay asked for is taken as the stream opens: it is dropped once so that it opens again.
    await sim.control("drop", "POST", {});
    await streamOpenAt("the stream to open again after a drop", 30_000);
    await untilState("the computer online", (s) => s.status !== "offline" && s.status !== "unknown" && s.dot === "success", 30_000);

    await how.begin();
    await how.hold();
    let returned = Date.now();
    const up = await how.end();
    if (typeof up === "number") returned = up;
    const opened = await streamOpenAt("the event stream to open again", 30_000);
    // Health sees the computer back when the header leaves "Offline".
    const back = await untilState("the header online again", (s) => s.status !== "offline" && s.status !== "unknown", 30_000);
    assert.doesNotMatch(back.statusText, /Offline/);
    const healthBack = await firstNoted(returned, (s) => s.status !== "offline" && s.status !== "unknown");
    const seenBack = returned + (healthBack ?? 0);

    const stopped = Date.now();
    await away(true);
    await untilState("the header to read Offline after the stop", offline, 30_000);
    const toOffline = await firstNoted(stopped, offline);
    console.log(
      `computer ${outage}: back → Health sees it: ${seconds(healthBack)} s; → event stream open: ${seconds(opened - returned)} s ` +
        `(${seconds(opened - seenBack)} s after Health); a stop then → header "Offline": ${seconds(toOffline)} s`,
    );
    assert.ok(opened - seenBack < 20_000, `the stream opened ${seconds(opened - seenBack)} s after Health saw the computer back`);
    assert.ok(toOffline !== null && toOffline < 20_000, `"Offline" ${seconds(toOffline)} s after the stop`);
  }, async () => {
    await sim.control("freeze", "PUT", { frozen: false });
    await sim.control("config", "PUT", { retry: null });
  }));
}
