// Pairing with the simulated daemon through the real window, then starting the program again:
// the computer is still paired because its token came back from the credential store, first
// with a Secret Service on the session bus, then with none (the encrypted credential file).
import { test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, pageReady, invoke, freshHome, waitFor, closeApp, COMPUTERS_SHOWN } from "./lib/harness.mjs";
import { privateBus, startSim, secretToolLookup, holdClipboard, clipboardEmpty } from "./lib/services.mjs";

const SERVER_ID = "srv-e2e";
const ENTER = "\uE007";

// What the page shows: its main view, the open dialog's title, the toasts seen and the listed computers.
function shown(app) {
  return app.script(`
    const main = document.querySelector("main[data-view]");
    const dialog = document.querySelector('[role="dialog"]');
    ${COMPUTERS_SHOWN}
    return {
      view: main && main.getAttribute("data-view"),
      dialog: dialog ? dialog.querySelector("h2")?.textContent ?? "" : null,
      dialogText: dialog ? dialog.textContent : null,
      toasts: [...(window.__seenToasts ?? [])],
      addEnabled: !!add && !add.disabled,
      rows,
    };`);
}

const until = (app, what, check, timeoutMs = 60000) =>
  waitFor(what, async () => {
    const s = await shown(app).catch(() => null);
    return s && check(s) && s;
  }, timeoutMs);

const healthWith = async (sim, token) =>
  (await sim.control("requests?path=/health", "GET")).some((r) => r.method === "GET" && r.authorization === `Bearer ${token}`);

const cases = [
  {
    name: "in the Secret Service",
    secretService: true,
    backend: "keyring",
    // The link typed into the dialog and confirmed with Enter.
    async enterLink(app, link) {
      await app.click("//main//button[normalize-space()='Add a computer']");
      await until(app, "the link step", (s) => s.dialog === "Add a computer");
      await app.type("#pairing-link", link + ENTER);
    },
  },
  {
    name: "in the encrypted credential file when no Secret Service runs",
    secretService: false,
    backend: "file",
    // The link copied in another program: the dialog picks it up from the clipboard on opening.
    async enterLink(app, link) {
      const held = await holdClipboard(link);
      try {
        await app.click("//main//button[normalize-space()='Add a computer']");
        await until(app, "the confirm step", (s) => s.dialog === "Pair with this computer?");
      } finally {
        await held.release();
      }
    },
  },
];

for (const c of cases) {
  test(`a paired computer stays paired after a restart, its token ${c.name}`, async () => {
    const home = freshHome();
    const mark = randomUUID();
    let bus, sim, app;
    try {
      bus = await privateBus({ home, secretService: c.secretService });
      sim = await startSim(["--server-id", SERVER_ID]);
      await clipboardEmpty();
      const env = { ...home.env, ...bus.env, QEL_E2E_MARK: mark };
      app = await startApp({ env });
      await pageReady(app);
      await until(app, "the welcome view", (s) => s.view === "welcome" && s.addEnabled);

      const { link } = await sim.control("link");
      await c.enterLink(app, link);
      const confirm = await until(app, "the confirm step", (s) => s.dialog === "Pair with this computer?");
      assert.match(confirm.dialogText, new RegExp(`${new URL(sim.url).host.replace(/\./g, "\\.")} · Remote · not encrypted`));
      // Toasts go away after a few seconds: every one shown from now on is noted.
      await app.script(`window.__seenToasts = new Set();
        const note = () => document.querySelectorAll("[data-sonner-toast]").forEach((t) => window.__seenToasts.add(t.textContent));
        new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });`);
      await app.click("//div[@role='dialog']//button[normalize-space()='Pair']");

      const paired = await until(app, "the paired computer", (s) =>
        s.dialog === null && s.view === "chat" && s.toasts.some((t) => t.includes("qeld-sim is ready")), 60000);
      assert.equal(paired.rows.length, 1);
      assert.equal(paired.rows[0].selected, true);
      assert.equal(paired.rows[0].text.trim(), "qeld-sim");

      const clients = await sim.control("clients", "GET");
      assert.equal(clients.length, 1);
      const token = clients[0].token;
      const record = JSON.parse(await app.script(`return localStorage.getItem("qel.app");`));
      const [machine] = record.state.machines;
      assert.equal(machine.serverId, SERVER_ID);
      assert.deepEqual(machine.addresses.map((a) => [a.url, a.clientId, a.needsPairing]), [[sim.url, clients[0].clientId, false]]);
      const account = `${machine.addresses[0].id}.token`;
      // The token is kept only by the credential store, never in web storage.
      assert.equal(JSON.stringify(await app.script("return { ...localStorage };")).includes(token), false);
      assert.deepEqual(await invoke(app, "secret_get", { account }), { ok: true, value: token });

      const storeFile = join(home.env.XDG_CONFIG_HOME, "qel", "credentials", "store.enc");
      const info = await invoke(app, "secret_storage_info", {});
      if (c.secretService) {
        assert.deepEqual(info, { ok: true, value: { backend: "keyring", path: null } });
        assert.equal(await secretToolLookup(bus, account), token);
        assert.equal(existsSync(storeFile), false);
      } else {
        assert.deepEqual(info, { ok: true, value: { backend: "file", path: join(home.env.XDG_CONFIG_HOME, "qel", "credentials") } });
        assert.equal(existsSync(storeFile), true);
        assert.equal(readFileSync(storeFile).includes(token), false, "the file holds the token encrypted");
        assert.match(app.driverLog(), /qel: system keyring unavailable \(/);
      }
      await waitFor("Health read with the token", () => healthWith(sim, token), 60000);

      // Start again with the same folders and bus.
      await closeApp(app, mark);
      app = null;
      await sim.control("requests", "DELETE");
      app = await startApp({ env });
      await pageReady(app);
      const again = await until(app, "the computer after the restart", (s) => s.rows.length === 1 && s.view !== null);
      assert.equal(again.view, "chat", "not the needs-pairing view");
      assert.equal(again.rows[0].text.trim(), "qeld-sim", "no Needs pairing mark");
      assert.equal(again.rows[0].selected, true);
      await waitFor("Health read with the kept token after the restart", () => healthWith(sim, token), 60000);
      const after = await sim.control("requests?path=/health", "GET");
      assert.deepEqual([...new Set(after.filter((r) => r.method === "GET").map((r) => r.authorization))], [`Bearer ${token}`]);
    } finally {
      if (app) await closeApp(app, mark).catch(() => {});
      await sim?.stop();
      await bus?.stop();
      home.remove();
    }
  });
}
