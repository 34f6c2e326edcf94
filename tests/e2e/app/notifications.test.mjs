// System notifications of the real program on a desktop notification server of the test's own
// (on a private session bus): the shell asks the user before the page may notify, keeps the
// answer across a restart, delivers with the sound the page asked for, and a click on a
// notification brings its conversation up.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { startApp, pageReady, freshHome, waitFor, closeApp, sleep } from "./lib/harness.mjs";
import { notificationServer, privateBus, startSim } from "./lib/services.mjs";
import { conversationShown, pairThroughDialog, untilShown } from "./lib/conversation.mjs";

const exec = promisify(execFile);
const SERVER_ID = "srv-notifications";
// A prompt that makes the simulated agent wait for an approval: the conversation needs the user.
const WAITING_PROMPT = "delete the build folder, ask for approval";

// The program's visible windows on the display (the main window, and a dialog while one shows).
async function visibleWindows() {
  const r = await xdotool("search", "--onlyvisible", "--class", "qel").catch(() => ({ stdout: "" }));
  return r.stdout.split("\n").filter(Boolean);
}

// xdotool as the user's hands; a step that hangs (a window that never takes the focus) fails.
async function xdotool(...args) {
  try {
    return await exec("xdotool", args, { timeout: 30000, killSignal: "SIGKILL" });
  } catch (error) {
    if (error.killed) throw new Error(`xdotool ${args.join(" ")}: not done within 30 s`);
    throw error;
  }
}

// Answers the shell's question with the keyboard as a user would: Alt+A allows, Alt+D refuses.
async function answerQuestion(mainWindows, keys) {
  const dialog = await waitFor("the shell's question", async () => {
    const fresh = (await visibleWindows()).filter((w) => !mainWindows.includes(w));
    return fresh[0] ?? null;
  });
  await xdotool("windowfocus", "--sync", dialog);
  await xdotool("key", "--clearmodifiers", keys);
  await waitFor("the question to close", async () => !(await visibleWindows()).includes(dialog));
}

const permission = (app) => app.script("return Notification.permission;");

async function openNotificationSettings(app) {
  await waitFor("the sidebar", () => app.script(`return !!document.querySelector('aside[aria-label="Sidebar"]');`));
  await app.click("//aside[@aria-label='Sidebar']//button[starts-with(normalize-space(), 'Settings')]");
  await app.click("//div[@role='dialog']//nav//button[normalize-space()='Notifications']");
  await waitFor("the Notifications page", () => app.script(`return !!document.querySelector('[role="dialog"] section[aria-label="Delivery"]');`));
}

const systemRow = (app) =>
  app.script(`const row = document.querySelector('[role="dialog"] section[aria-label="System notifications"]');
              const button = row.querySelector("button");
              return { text: row.innerText, button: button ? button.textContent : null, disabled: button ? button.disabled : null };`);

async function setSwitch(app, label, on) {
  const selector = `//div[@role='dialog']//button[@role='switch' and @aria-label='${label}']`;
  const state = () => app.script(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.getAttribute("aria-checked");`, selector);
  if ((await state()) !== String(on)) await app.click(selector);
  await waitFor(`"${label}" ${on ? "on" : "off"}`, async () => (await state()) === String(on));
}

async function closeSettings(app) {
  await app.click("//div[@role='dialog']//button[@aria-label='Close']");
  await waitFor("the settings to close", () => app.script(`return !document.querySelector('[role="dialog"]');`));
}

// Starts a turn on the daemon as another of its clients would; answers the conversation's id and title.
async function waitingConversation(sim, name) {
  const { token } = await sim.control("info", "GET");
  const res = await fetch(`${sim.url}/tasks`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ prompt: `${name}: ${WAITING_PROMPT}` }),
  });
  const { sessionId } = await res.json();
  const session = await waitFor("the conversation to wait", async () => {
    const s = (await sim.control("conversations", "GET")).sessions.find((x) => x.id === sessionId);
    return s?.waiting ? s : null;
  });
  return { id: sessionId, title: session.title };
}

const ALLOW = "//section[@aria-label='System notifications']//button[normalize-space()='Allow…']";

// The user chooses "Allow…" on the Notifications page and answers the shell's question with
// `keys`; then lets notifications come while the window has the focus.
async function decide(app, mainWindows, keys, shown) {
  await openNotificationSettings(app);
  assert.equal((await systemRow(app)).button, "Allow…");
  await app.click(ALLOW);
  await answerQuestion(mainWindows, keys);
  await waitFor("the page to show the answer", async () => (await systemRow(app)).text.includes(shown));
  // The window has the focus: only that setting keeps notifications from a focused window.
  await setSwitch(app, "Only while Qel is in the background", false);
  await closeSettings(app);
}

const needsToast = (app, title) =>
  app.script(`return [...document.querySelectorAll("[data-sonner-toast]")].some((t) => t.innerText.includes(arguments[0]));`, `Needs you · ${title}`);

// Everything one run of the program meets: a home, a bus with a notification server, a daemon.
// `granted`: the user allowed notifications in an earlier run.
async function desktop({ bodyMarkup = false, granted = false } = {}) {
  const home = freshHome();
  if (granted) {
    const dataDir = join(home.env.XDG_DATA_HOME, "com.plomvark.qel");
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, "notification-permission"), "granted\n");
  }
  const bus = await privateBus({ home, secretService: false });
  const server = await notificationServer(bus, { bodyMarkup });
  const sim = await startSim(["--server-id", SERVER_ID]);
  await sim.control("agent", "PUT", { stepMs: 20 });
  const mark = randomUUID();
  const env = { ...home.env, ...bus.env, QEL_E2E_MARK: mark };
  const world = {
    bus,
    server,
    sim,
    app: null,
    async start() {
      world.app = await startApp({ env });
      await pageReady(world.app);
      return world.app;
    },
    async stopApp() {
      await closeApp(world.app, mark);
      world.app = null;
    },
    async stop() {
      if (world.app) await closeApp(world.app, mark).catch(() => {});
      await sim.stop();
      await world.server.stop();
      await bus.stop();
      home.remove();
    },
  };
  return world;
}

test("allowed once, notifications reach the desktop with their sound, a click opens the conversation, and the answer survives a restart", async () => {
  const world = await desktop();
  try {
    let app = await world.start();
    const mainWindows = await visibleWindows();
    await pairThroughDialog(app, world.sim);
    assert.equal(await permission(app), "default", "nothing granted before the user answers");

    await decide(app, mainWindows, "alt+a", "Allowed");
    assert.equal(await permission(app), "granted");

    const first = await waitingConversation(world.sim, "Tidy up");
    const notified = await waitFor("the desktop notification", () => world.server.received.find((n) => n.summary === `Qel · Needs you · ${first.title}`));
    assert.equal(notified.body, "qeld-sim", "the computer's name");
    assert.equal(notified.app, "Qel");
    assert.deepEqual(notified.actions, ["default", "Open"]);
    assert.equal(notified.hints["sound-name"], "message-new-instant");
    assert.equal(notified.hints["suppress-sound"], undefined);
    await sleep(1500);
    assert.equal(world.server.received.length, 1, "exactly one notification");

    // The click: the conversation comes up in place of the one shown.
    assert.doesNotMatch((await conversationShown(app)).header, new RegExp(first.title));
    world.server.invoke(notified.id);
    await untilShown(app, "the clicked conversation", (s) => s.view === "chat" && s.header.includes(first.title));
    const current = await app.script(`return document.querySelector('nav[aria-label="Computers"] [aria-current="page"]')?.closest("[data-session]")?.getAttribute("data-session");`);
    assert.equal(current, first.id);

    // Without "Play a sound" the desktop is asked for silence.
    await openNotificationSettings(app);
    await setSwitch(app, "Play a sound", false);
    await closeSettings(app);
    const second = await waitingConversation(world.sim, "Clean the cache");
    const quiet = await waitFor("the silent notification", () => world.server.received.find((n) => n.summary === `Qel · Needs you · ${second.title}`));
    assert.equal(quiet.hints["suppress-sound"], true);
    assert.equal(quiet.hints["sound-name"], undefined);

    // Started again, the page has its permission without a question.
    await world.stopApp();
    app = await world.start();
    await waitFor("the restored permission", async () => (await permission(app)) === "granted");
    await openNotificationSettings(app);
    assert.match((await systemRow(app)).text, /Allowed/);
    assert.equal((await visibleWindows()).length, 1, "no question asked");
  } finally {
    await world.stop();
  }
});

test("refused, no notification reaches the desktop, the refusal survives a restart, and Ask again asks at the next start", async () => {
  const world = await desktop();
  try {
    let app = await world.start();
    let mainWindows = await visibleWindows();
    await pairThroughDialog(app, world.sim);
    await decide(app, mainWindows, "alt+d", "Qel keeps this choice itself");
    assert.equal(await permission(app), "denied");

    const waiting = await waitingConversation(world.sim, "Tidy up");
    // The page noticed (its toast shows), and the desktop got nothing.
    await waitFor("the toast", () => needsToast(app, waiting.title));
    await sleep(1500);
    assert.deepEqual(world.server.received, []);

    await world.stopApp();
    // The web view shows a kept refusal as undecided until the page asks: then it is refused at
    // once, without a question, and the page says where the choice is kept.
    app = await world.start();
    await openNotificationSettings(app);
    await app.click(ALLOW);
    await waitFor("the kept refusal", async () => (await systemRow(app)).text.includes("Turned off for Qel. Qel keeps this choice itself, not your system's settings."));
    assert.equal((await visibleWindows()).length, 1, "no question asked");
    assert.deepEqual([(await systemRow(app)).button, (await systemRow(app)).disabled], ["Ask again", false]);

    // Asking again forgets the refusal; the question comes once the program starts anew.
    await app.click("//section[@aria-label='System notifications']//button[normalize-space()='Ask again']");
    await waitFor("the refusal forgotten", async () => (await systemRow(app)).text.includes("Qel asks again the next time it starts."));
    await world.stopApp();
    app = await world.start();
    mainWindows = await visibleWindows();
    await openNotificationSettings(app);
    await app.click(ALLOW);
    await answerQuestion(mainWindows, "alt+a");
    await waitFor("the new answer", async () => (await systemRow(app)).text.includes("Allowed"));
    assert.equal(await permission(app), "granted");
  } finally {
    await world.stop();
  }
});

test("a server that reads bodies as markup gets the body escaped, any other gets it as written; the title goes as written", async () => {
  const title = "Qel · Needs you · R&D <b>plans</b>";
  const body = `R&D <a href="https://example.com/x?a=1&b=2">box</a> & <img src='x'>`;
  const cases = [
    [true, `R&amp;D &lt;a href=&quot;https://example.com/x?a=1&amp;b=2&quot;&gt;box&lt;/a&gt; &amp; &lt;img src=&apos;x&apos;&gt;`],
    [false, body],
  ];
  for (const [bodyMarkup, sent] of cases) {
    const world = await desktop({ bodyMarkup, granted: true });
    try {
      const app = await world.start();
      await waitFor("the kept permission", async () => (await permission(app)) === "granted");
      await app.script("window.__shown = new Notification(arguments[0], { body: arguments[1] });", title, body);
      const notified = await waitFor("the desktop notification", () => world.server.received[0]);
      assert.equal(notified.summary, title, `body-markup ${bodyMarkup}`);
      assert.equal(notified.body, sent, `body-markup ${bodyMarkup}`);
    } finally {
      await world.stop();
    }
  }
});

test("a server that takes another's place is asked anew whether it reads bodies as markup", async () => {
  const body = "R&D <b>box</b>";
  const world = await desktop({ granted: true });
  try {
    const app = await world.start();
    await waitFor("the kept permission", async () => (await permission(app)) === "granted");
    await app.script("window.__first = new Notification('Qel · first', { body: arguments[0] });", body);
    const first = await waitFor("the first notification", () => world.server.received[0]);
    assert.equal(first.body, body, "a server without markup gets the body as written");

    // The desktop's server is replaced by one that reads bodies as markup.
    await world.server.stop();
    world.server = await notificationServer(world.bus, { bodyMarkup: true });
    await app.script("window.__second = new Notification('Qel · second', { body: arguments[0] });", body);
    const second = await waitFor("the second notification", () => world.server.received[0]);
    assert.equal(second.body, "R&amp;D &lt;b&gt;box&lt;/b&gt;");
  } finally {
    await world.stop();
  }
});
