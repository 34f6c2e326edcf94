// Removing a paired computer from its settings page in the real window: the daemon is told, its
// token leaves the Secret Service, and its offline copies leave the history store, for good.
import { test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { startApp, pageReady, invoke, freshHome, waitFor, closeApp, sleep } from "./lib/harness.mjs";
import { privateBus, startSim, secretToolLookup } from "./lib/services.mjs";
import { pairThroughDialog, sendPrompt, untilShown } from "./lib/conversation.mjs";

const SERVER_ID = "srv-removal";

const dialogTitles = (app) => app.script(`return [...document.querySelectorAll('[role="dialog"]')].map((d) => d.querySelector("h2")?.textContent ?? "");`);

test("removing a computer from its settings page drops its token and its offline copies", async () => {
  const home = freshHome();
  const mark = randomUUID();
  let bus, sim, app;
  try {
    bus = await privateBus({ home, secretService: true });
    sim = await startSim(["--server-id", SERVER_ID]);
    await sim.control("agent", "PUT", { stepMs: 20 });
    const env = { ...home.env, ...bus.env, QEL_E2E_MARK: mark };
    app = await startApp({ env });
    await pageReady(app);
    await pairThroughDialog(app, sim);
    await sendPrompt(app, "Say hello");
    await untilShown(app, "the finished turn", (s) => s.turns.length === 1 && s.turns[0].status === "succeeded");
    await waitFor("the offline copy", async () => {
      const r = await invoke(app, "history_list", { machine: SERVER_ID });
      return r.ok && r.value.length === 1;
    });
    const record = JSON.parse(await app.script(`return localStorage.getItem("qel.app");`));
    const account = `${record.state.machines[0].addresses[0].id}.token`;
    const [client] = await sim.control("clients", "GET");
    assert.equal(await secretToolLookup(bus, account), client.token);

    // Settings › the computer › Remove… › Remove, with the conversation still open behind it.
    await app.click("//aside[@aria-label='Sidebar']//button[starts-with(normalize-space(), 'Settings')]");
    await app.click("//nav[@aria-label='Settings sections']//button[contains(normalize-space(), 'qeld-sim')]");
    await app.click("//button[normalize-space()='Remove…']");
    await waitFor("the confirmation", async () => (await dialogTitles(app)).includes("Remove qeld-sim?"));
    await app.click("//div[@role='dialog'][.//h2[normalize-space()='Remove qeld-sim?']]//button[normalize-space()='Remove']");

    await waitFor("the computer gone from the window", async () =>
      app.script(`return !document.querySelector('nav[aria-label="Computers"] [data-computer]') && !!document.querySelector('main[data-view="welcome"]');`));
    await waitFor("the daemon to forget this device", async () => (await sim.control("clients", "GET")).length === 0);
    assert.equal(await secretToolLookup(bus, account), null, "the token left the Secret Service");
    assert.deepEqual(await invoke(app, "secret_get", { account }), { ok: true, value: null });
    await waitFor("the offline copies removed", async () => {
      const r = await invoke(app, "history_list", { machine: SERVER_ID });
      return r.ok && r.value.length === 0;
    });
    // A save that was still pending for the open conversation must not bring the copy back.
    await sleep(6000);
    assert.deepEqual(await invoke(app, "history_list", { machine: SERVER_ID }), { ok: true, value: [] });
    assert.equal(JSON.parse(await app.script(`return localStorage.getItem("qel.app");`)).state.machines.length, 0);
  } finally {
    if (app) await closeApp(app, mark).catch(() => {});
    await sim?.stop();
    await bus?.stop();
    home.remove();
  }
});
