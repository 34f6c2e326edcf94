// The front end inside the real program: its bridge finds the shell and the native commands it
// calls answer. In a plain browser the same page calls no native command at all, so each check
// below tells the two apart.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { startApp, pageReady, invoke, freshHome, waitFor, closeApp, COMPUTERS_SHOWN } from "./lib/harness.mjs";
import { privateBus } from "./lib/services.mjs";

let app, home, bus, mark;
before(async () => {
  home = freshHome();
  // Tokens go to the encrypted file: a bus of its own, without a Secret Service.
  bus = await privateBus({ home, secretService: false });
  mark = randomUUID();
  app = await startApp({ env: { ...home.env, ...bus.env, QEL_E2E_MARK: mark } });
  await pageReady(app);
});
after(async () => {
  if (app) await closeApp(app, mark).catch(() => {});
  await bus?.stop();
  home?.remove();
});

// What the page shows: its main view and, per listed computer, its name, pairing and selection.
function shown() {
  return app.script(`
    const main = document.querySelector("main[data-view]");
    ${COMPUTERS_SHOWN}
    return {
      view: main && main.getAttribute("data-view"),
      heading: document.querySelector("main h1")?.textContent ?? null,
      add: add ? { disabled: add.disabled } : null,
      rows,
    };`);
}

test("the welcome view's status call reaches the native side and its answer enables Add a computer", async () => {
  const status = await invoke(app, "local_status", {});
  assert.equal(status.ok, true, status.error);
  assert.equal(status.value.supported, false);
  const page = await waitFor("the welcome view with an enabled Add a computer", async () => {
    const s = await shown();
    return s.view === "welcome" && s.add && !s.add.disabled && s;
  }, 60000);
  assert.equal(page.heading, "Welcome to Qel");
  assert.deepEqual(page.rows, []);
  // A daemon this computer could run would have offered "Start with this computer" instead.
  const texts = await app.script(`return document.querySelector("main").textContent;`);
  assert.equal(texts.includes("Start with this computer"), false);
});

test("start-up reads each computer's token from the credential store through the bridge", async () => {
  // Two computers, one of whose tokens the credential store holds. Only a page that found the
  // shell can read it (the browser preview keeps tokens in memory, so after a reload both
  // would need pairing).
  const kept = { id: "m-kept", name: "Kept", addresses: [{ id: "a-kept", url: "http://127.0.0.1:9", needsPairing: false }], route: "a-kept" };
  const lost = { id: "m-lost", name: "Lost", addresses: [{ id: "a-lost", url: "http://127.0.0.1:9", needsPairing: false }], route: "a-lost" };
  const stored = await invoke(app, "secret_set", { account: "a-kept.token", value: "token-of-kept" });
  assert.deepEqual(stored, { ok: true, value: "file" });
  await app.script(
    `localStorage.setItem("qel.app", JSON.stringify({ state: { machines: [arguments[0], arguments[1]], activeMachineId: "m-kept" }, version: 7 }));`,
    kept,
    lost,
  );
  // The page goes away while the driver waits for the answer.
  await app.script("location.reload(); return null;").catch(() => {});
  const page = await waitFor("both computers listed after the reload", async () => {
    const s = await shown().catch(() => null);
    return s && s.rows.length === 2 && s;
  }, 60000);
  assert.deepEqual(
    page.rows.map((r) => [r.id, r.text.includes("Needs pairing"), r.selected]),
    [["m-kept", false, true], ["m-lost", true, false]],
  );
  assert.equal(page.view, "chat");
  // The stored record now says which computer needs pairing; the token itself is never there.
  const record = await app.script(`return localStorage.getItem("qel.app");`);
  assert.equal(record.includes("token-of-kept"), false);
  const machines = JSON.parse(record).state.machines;
  assert.deepEqual(machines.map((m) => [m.id, m.addresses[0].needsPairing]), [["m-kept", false], ["m-lost", true]]);
});
