// A conversation held with the simulated daemon is saved through the native history commands;
// with the daemon gone and the program started again it still opens from that offline copy, and
// nothing can be sent.
import { test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { startApp, pageReady, invoke, freshHome, waitFor, closeApp } from "./lib/harness.mjs";
import { privateBus, startSim } from "./lib/services.mjs";
import { conversationShown, pairThroughDialog, sendPrompt, untilShown } from "./lib/conversation.mjs";

const SERVER_ID = "srv-conversation";
const PROMPT = "Write a python script that counts words";

test("a conversation saved offline opens after a restart without the daemon, and sending is blocked", async () => {
  const home = freshHome();
  const mark = randomUUID();
  let bus, sim, app;
  try {
    bus = await privateBus({ home, secretService: false });
    sim = await startSim(["--server-id", SERVER_ID]);
    await sim.control("agent", "PUT", { stepMs: 40 });
    const env = { ...home.env, ...bus.env, QEL_E2E_MARK: mark };
    app = await startApp({ env });
    await pageReady(app);
    await pairThroughDialog(app, sim);

    await sendPrompt(app, PROMPT);
    const done = await untilShown(app, "the finished turn", (s) => s.turns.length === 1 && s.turns[0].status === "succeeded");
    const [turn] = done.turns;
    assert.equal(turn.messages[0], `user:${PROMPT}`);
    assert.match(turn.messages[1], /^assistant:/);
    assert.deepEqual(turn.code, ["python"], "the reply's code block, rendered");

    // The copy is in the native history store under the daemon's server id.
    const daemon = await sim.control("conversations", "GET");
    const [session] = daemon.sessions;
    const saved = await waitFor("the saved copy of the finished turn", async () => {
      const r = await invoke(app, "history_load", { machine: SERVER_ID, id: session.id, before: null, limit: 20 });
      const copy = r.ok && r.value;
      if (!copy || copy.turns.length !== 1) return null;
      const bundle = JSON.parse(copy.turns[0].data);
      return bundle.task.status === "succeeded" && bundle.messages.length === 2 ? { copy, bundle } : null;
    });
    assert.deepEqual(Object.keys(saved.bundle), ["task", "messages", "activities", "questions"]);
    assert.deepEqual(saved.bundle.messages.map((m) => m.content), daemon.messages.map((m) => m.content));
    const listed = await invoke(app, "history_list", { machine: SERVER_ID });
    assert.equal(listed.ok, true);
    assert.deepEqual(listed.value.map((text) => JSON.parse(text).id), [session.id]);

    // Without the daemon, the program starts again and reads its copy.
    await closeApp(app, mark);
    app = null;
    await sim.stop();
    sim = null;
    app = await startApp({ env });
    await pageReady(app);
    // The copy shows before the sync attempt has failed; the header speaks once it has.
    // Its text shows at once; the reply takes its Markdown form once the renderer's code, which the
    // window loads after its first frame, has arrived.
    const offline = await untilShown(app, "the conversation from the offline copy", (s) => s.view === "chat" && s.turns.length === 1 && s.turns[0].code.length > 0 && s.composer && s.sync !== "");
    assert.equal(offline.sync, "Offline · showing saved copy");
    assert.match(offline.header, new RegExp(PROMPT));
    assert.deepEqual(offline.turns, done.turns);
    assert.equal(offline.sendEnabled, false);

    // Enter with a draft sends nothing: the draft stays and no turn is added.
    await sendPrompt(app, "Are you there?");
    await new Promise((r) => setTimeout(r, 1500));
    const after = await conversationShown(app);
    assert.equal(after.turns.length, 1);
    assert.equal(after.sendEnabled, false);
    assert.equal(await app.script(`return document.querySelector('textarea[aria-label="Task prompt"]').value;`), "Are you there?");
  } finally {
    if (app) await closeApp(app, mark).catch(() => {});
    await sim?.stop();
    await bus?.stop();
    home.remove();
  }
});
