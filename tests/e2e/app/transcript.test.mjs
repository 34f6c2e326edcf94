// A conversation in the real window: a link in the agent's reply opens in the user's browser (the
// desktop's URL opener), and the window stays on the program's own page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, pageReady, freshHome, waitFor } from "./lib/harness.mjs";
import { privateBus, startSim } from "./lib/services.mjs";

const ENTER = "\uE007";

test("a link in a reply opens outside the app, not inside the window", async () => {
  const home = freshHome();
  let bus, sim, app;
  try {
    const bin = join(home.root, "bin");
    mkdirSync(bin);
    const opened = join(home.root, "opened.txt");
    writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${opened}"\n`);
    chmodSync(join(bin, "xdg-open"), 0o755);
    bus = await privateBus({ home, secretService: false });
    sim = await startSim();
    const seed = await sim.control("seed", "POST", { turns: 1, title: "Reply with a link" });
    app = await startApp({ env: { ...home.env, ...bus.env, PATH: `${bin}:${process.env.PATH}` } });
    await pageReady(app);

    const { link } = await sim.control("link");
    await waitFor("the welcome view", () => app.script(`return !!document.querySelector("main[data-view=welcome] button:not([disabled])");`), 60000);
    await app.click("//main//button[normalize-space()='Add a computer']");
    await waitFor("the link field", () => app.script(`return !!document.querySelector("#pairing-link");`), 30000);
    await app.type("#pairing-link", link + ENTER);
    await waitFor("the confirm step", () => app.script(`return [...document.querySelectorAll('[role=dialog] button')].some((b) => b.textContent.trim() === "Pair");`), 30000);
    await app.click("//div[@role='dialog']//button[normalize-space()='Pair']");
    await waitFor("the chat view", () => app.script(`return !!document.querySelector("[data-chat-header]") && !document.querySelector("[role=dialog]");`), 60000);

    const anchor = `a[href="https://example.com/notes/1"]`;
    // Chosen from the sidebar (it may already be open: choosing it again changes nothing).
    const row = "//nav[@aria-label='Computers']//button[contains(normalize-space(), 'Reply with a link')]";
    await waitFor("the conversation in the sidebar", () => app.script(`return !!document.evaluate("${row}", document, null, 9, null).singleNodeValue;`), 30000);
    await app.click(row);
    // A settled turn's content is laid out for hit testing only once the web view has drawn a frame
    // with it (content-visibility), which can come a second after it is inserted under Xvfb: the
    // link is clicked once a point on it reaches it, as a person's click would.
    const reachable = `const a = document.querySelector('${anchor}'); if (!a) return false;
      const r = a.getBoundingClientRect(); return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === a;`;
    await waitFor("the reply's link on screen", () => app.script(reachable), 30000);
    await app.click(anchor);
    const lines = await waitFor("the URL opener", () => existsSync(opened) && readFileSync(opened, "utf8").trim().split("\n"), 30000);
    assert.deepEqual(lines, ["https://example.com/notes/1"]);
    assert.equal(await app.url(), "qel://localhost/index.html");
    assert.equal(await app.script(`return !!document.querySelector("[data-item='${seed.id}-t1:m1']");`), true, "the transcript is still shown");
  } finally {
    await app?.close().catch(() => {});
    await sim?.stop();
    await bus?.stop?.();
    home.remove();
  }
});
