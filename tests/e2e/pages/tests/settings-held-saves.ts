import type { Locator, Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, type Ctx, type PageTest } from "../lib.ts";

// Configuration changes made from the keyboard while the daemon holds the save back: the control
// that made the change keeps the focus, takes no second change meanwhile, and works again after.

async function config(sim: Ctx["sim"]) {
  const res = await fetch(sim.url + "/config", { headers: { Authorization: `Bearer ${sim.token}` } });
  return res.json();
}

const config_puts = async (sim: Ctx["sim"]) =>
  ((await sim.control("requests?path=/config", "GET")) as { method: string }[]).filter((r) => r.method === "PUT").length;

/** Waits until the daemon holds a PUT /config unanswered. */
const held = (sim: Ctx["sim"]) =>
  eventually(async () => {
    const list = (await sim.control("held", "GET")) as { method: string; path: string }[];
    expect_equal(list, [{ method: "PUT", path: "/config" }], "the save held by the daemon");
  }, "the save to reach the daemon");

async function settings_record(sim: Ctx["sim"]) {
  const res = await fetch(sim.url + "/settings", { headers: { Authorization: `Bearer ${sim.token}` } });
  return res.json();
}

const settings_puts = async (sim: Ctx["sim"]) =>
  ((await sim.control("requests?path=/settings", "GET")) as { method: string }[]).filter((r) => r.method === "PUT").length;

/** Waits until the daemon holds a `method` request of `path` unanswered, beside any others it holds. */
const held_request = (sim: Ctx["sim"], method: string, path: string) =>
  eventually(async () => {
    const list = (await sim.control("held", "GET")) as { method: string; path: string }[];
    expect_true(list.some((h) => h.method === method && h.path === path), `${method} ${path} held`);
  }, `the ${method} to reach the daemon`);

/**
 * qeld takes the held save itself (Claude's `models`) without answering it; the save then runs out
 * of time and the read that follows it is held too.
 */
async function taken_late(page: Page, sim: Ctx["sim"], models: string[]) {
  const before = (await settings_record(sim)).settings;
  const took = await fetch(sim.url + "/settings", {
    method: "PUT",
    headers: { Authorization: `Bearer ${sim.token}` },
    body: JSON.stringify({ ...before, agents: { ...before.agents, claude: { ...before.agents.claude, models } } }),
  });
  expect_equal(took.status, 200, "qeld took the record");
  await sim.control("hold", "POST", { path: "/settings", method: "GET" });
  await page.clock.fastForward(30_000);
  await held_request(sim, "GET", "/settings");
}

async function open_computer(page: Page, tab?: string) {
  await page.keyboard.press("Control+Comma");
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: /^qeld-sim/ }).click();
  if (tab) await dialog.getByRole("tablist", { name: "qeld-sim settings" }).getByRole("tab", { name: tab }).click();
  return dialog;
}

/** Waits until the control can be used: it shows once the page is drawn, but waits for the configuration. */
const ready = (control: Locator) => eventually(async () => expect_true(await control.isEnabled(), "the control available"), "the configuration");

/** Whether the element has the focus, and whether it reads as unavailable. */
const focus_of = (control: Locator) =>
  control.evaluate((el) => ({ focused: el === document.activeElement, unavailable: el.getAttribute("aria-disabled") === "true" }));

interface Case {
  name: string;
  /** Opens the view and gives the control that makes the change. */
  open(page: Page): Promise<Locator>;
  /** The keys that make the change once the control has the focus. */
  keys: string[];
  /** Keys that would make a second change while the first is saved. */
  again: string[];
  /** The control expected to hold the focus while the save runs; the same one when absent. */
  during?(page: Page): Locator;
  /** The control expected to hold the focus after the save. */
  after?(page: Page): Locator;
  /** For a field: another control the focus can move on to while the save runs. */
  elsewhere?(page: Page): Locator;
  saved(config: any): boolean;
}

const dialog = (page: Page) => page.getByRole("dialog");

const CASES: Case[] = [
  {
    name: "an option's switch",
    async open(page) {
      const d = await open_computer(page, "Agents");
      await d.getByRole("button", { name: "Codex settings" }).click();
      return d.getByRole("switch", { name: "Web search" });
    },
    keys: ["Space"],
    again: ["Space"],
    saved: (c) => c.values["agents.codex.search"] === true,
  },
  {
    name: "an option's choice",
    async open(page) {
      const d = await open_computer(page, "Agents");
      await d.getByRole("button", { name: "Codex settings" }).click();
      return d.getByRole("radiogroup", { name: "Sandbox" }).getByRole("radio", { name: "Full access" });
    },
    keys: ["Space"],
    // Until the answer the choice saved before is shown: the same choice is a change again.
    again: ["Space"],
    saved: (c) => c.values["agents.codex.sandbox"] === "danger-full-access",
  },
  {
    name: "an option's field",
    async open(page) {
      const d = await open_computer(page, "Agents");
      await d.getByRole("button", { name: "Codex settings" }).click();
      return d.getByRole("button", { name: "Change command timeout" });
    },
    keys: ["Enter", "Control+A", "9", "0", "0", "Enter"],
    again: ["Enter"],
    during: (page) => dialog(page).getByRole("textbox", { name: "Command timeout" }),
    after: (page) => dialog(page).getByRole("button", { name: "Change command timeout" }),
    elsewhere: (page) => dialog(page).getByRole("button", { name: "All agents" }),
    saved: (c) => c.values["agents.codex.timeout"] === 900,
  },
  {
    name: "the work folder",
    async open(page) {
      const d = await open_computer(page);
      return d.getByRole("button", { name: "Choose folder" });
    },
    keys: ["Enter", "Control+A", "~", "/", "x", "Enter"],
    again: ["Enter"],
    during: (page) => dialog(page).getByRole("textbox", { name: "Agents work in" }),
    after: (page) => dialog(page).getByRole("button", { name: "Choose folder" }),
    elsewhere: (page) => dialog(page).getByRole("button", { name: "Rename" }),
    saved: (c) => c.values.workdir === "~/x",
  },
];

export const settings_held_saves_tests: PageTest[] = [
  {
    name: "an agent switch turned with Space keeps the focus while its save is held, takes no second change, and works after",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await pair_in_preview(context, page, app, sim);
      const d = await open_computer(page, "Agents");
      const claude = d.getByRole("switch", { name: "Claude Code on" });
      await claude.waitFor();
      expect_equal(await claude.getAttribute("aria-checked"), "true", "Claude Code starts on");
      await sim.control("hold", "POST", { path: "/config", method: "PUT" });
      await claude.focus();
      await page.keyboard.press("Space");
      await held(sim);
      expect_equal(await focus_of(claude), { focused: true, unavailable: true }, "the switch keeps the focus and reads as unavailable");
      // A second Space while the first save is held changes nothing.
      await page.keyboard.press("Space");
      expect_equal(await claude.getAttribute("aria-checked"), "true", "still shown as saved");
      await sim.control("release", "POST", { path: "/config" });
      // Once no save is under way the switch is available again; a change queued by the second
      // Space would keep it unavailable until its own PUT ended.
      await eventually(async () => expect_equal(await focus_of(claude), { focused: true, unavailable: false }, "the switch after the save"), "the save to end");
      expect_equal(await config_puts(sim), 1, "one PUT /config");
      expect_equal((await config(sim)).values.runners, ["codex"], "Claude Code switched off");
      expect_equal(await claude.getAttribute("aria-checked"), "false", "shown off");
      // Space works again on the same switch.
      await page.keyboard.press("Space");
      await eventually(async () => expect_equal((await config(sim)).values.runners, ["codex", "claude"], "runners"), "Claude Code back on");
      await eventually(async () => expect_equal(await focus_of(claude), { focused: true, unavailable: false }, "the switch after the second save"), "the second save to end");
      expect_equal(await config_puts(sim), 2, "the second change saved");
    },
  },
  ...CASES.map(
    (c): PageTest => ({
      name: `${c.name} changed from the keyboard while the save is held keeps the focus where the change was made`,
      async run(ctx) {
        const { page, context, app, sim } = ctx;
        await pair_in_preview(context, page, app, sim);
        const control = await c.open(page);
        await ready(control);
        await sim.control("hold", "POST", { path: "/config", method: "PUT" });
        await control.focus();
        for (const key of c.keys) await page.keyboard.press(key);
        await held(sim);
        const during = c.during?.(page) ?? control;
        expect_true((await focus_of(during)).focused, `${c.name}: the focus stays on the control while the save runs`);
        // A second change while the first is saved is not taken; one that was would be saved after it.
        for (const key of c.again) await page.keyboard.press(key);
        await sim.control("release", "POST", { path: "/config" });
        await eventually(async () => expect_true(c.saved(await config(sim)), "the change saved"), "the save");
        const after = c.after?.(page) ?? control;
        await eventually(async () => expect_equal(await focus_of(after), { focused: true, unavailable: false }, `${c.name}: after the save`), "the control back");
        expect_equal(await config_puts(sim), 1, "one PUT /config");
      },
    }),
  ),
  ...CASES.filter((c) => c.elsewhere).flatMap((c) =>
    (
      [
        // how the focus leaves the field while the save is held, and where it is expected after
        ["moved on to another control", (page: Page) => c.elsewhere!(page).focus(), (page: Page) => c.elsewhere!(page)],
        ["dropped to the page", (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur()), (page: Page) => c.after!(page)],
      ] as const
    ).map(
      ([how, move, expected]): PageTest => ({
        name: `${c.name}: the focus ${how} while the save is held is where the closing field leaves it`,
        async run(ctx) {
          const { page, context, app, sim } = ctx;
          await pair_in_preview(context, page, app, sim);
          const control = await c.open(page);
          await ready(control);
          await sim.control("hold", "POST", { path: "/config", method: "PUT" });
          await control.focus();
          for (const key of c.keys) await page.keyboard.press(key);
          await held(sim);
          await move(page);
          await sim.control("release", "POST", { path: "/config" });
          await eventually(async () => expect_true(c.saved(await config(sim)), "the change saved"), "the save");
          // The field has closed once its button is back and available.
          await eventually(async () => expect_equal((await focus_of(c.after!(page))).unavailable, false, "the button back"), "the field to close");
          expect_true((await focus_of(expected(page))).focused, `${c.name}: the focus after the save, having ${how}`);
        },
      }),
    ),
  ),
  ...(["Enter", "Space"] as const).map(
    (key): PageTest => ({
      name: `an agent's Save pressed with ${key} keeps the focus while its save is held, sends nothing on a second press, and is unavailable with nothing to save, still holding the focus`,
      async run(ctx) {
        const { page, context, app, sim } = ctx;
        await pair_in_preview(context, page, app, sim);
        const d = await open_computer(page, "Agents");
        await d.getByRole("button", { name: "Claude Code settings" }).click();
        const save = d.getByRole("button", { name: /^(Save|Saving…)$/ });
        await save.waitFor();
        const disabled = async () => (await focus_of(save)).unavailable;
        const puts = () => settings_puts(sim);
        expect_equal(await disabled(), true, "Save with nothing changed");

        await d.getByRole("combobox", { name: "Model ID" }).fill("first");
        await d.getByRole("button", { name: "Add model" }).click();
        expect_equal(await disabled(), false, "Save with a change");
        await sim.control("hold", "POST", { path: "/settings", method: "PUT" });
        await save.focus();
        await page.keyboard.press(key);
        await eventually(async () => {
          const list = (await sim.control("held", "GET")) as { method: string; path: string }[];
          expect_equal(list, [{ method: "PUT", path: "/settings" }], "the save held by the daemon");
        }, "the save to reach the daemon");
        expect_equal([await save.innerText(), await focus_of(save)], ["Saving…", { focused: true, unavailable: true }], "Save while its save runs");
        // Pressed again, it sends nothing and keeps the focus.
        await page.keyboard.press(key);
        expect_equal(await focus_of(save), { focused: true, unavailable: true }, "Save pressed again while its save runs");
        expect_equal(await puts(), 1, "one PUT /settings while the first is held");

        await sim.control("release", "POST", { path: "/settings" });
        await d.getByRole("status").filter({ hasText: "Saved" }).waitFor();
        const saved = (await (await fetch(sim.url + "/settings", { headers: { Authorization: `Bearer ${sim.token}` } })).json()).settings.agents.claude.models;
        expect_equal(saved, ["first"], "the models saved");
        expect_equal(await puts(), 1, "still one PUT /settings");
        // Saved, nothing is left to save.
        await eventually(async () => expect_equal([await save.innerText(), await focus_of(save)], ["Save", { focused: true, unavailable: true }], "Save after the save"), "the save to end");
      },
    }),
  ),
  {
    name: "a configuration change saved while qeld does not answer in time: its switch waits until the configuration is read again, and the next change goes on the revision qeld left",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      // The page's clock runs on its own until the test jumps it past the save's time-out.
      await page.clock.install();
      await pair_in_preview(context, page, app, sim);
      const d = await open_computer(page, "Agents");
      await d.getByRole("button", { name: "Codex settings" }).click();
      const search = d.getByRole("switch", { name: "Web search" });
      await ready(search);
      const holding = (method: string) => held_request(sim, method, "/config");

      await sim.control("hold", "POST", { path: "/config", method: "PUT" });
      await search.focus();
      await page.keyboard.press("Space");
      await holding("PUT");
      // qeld takes the change, but its answer does not arrive.
      const took = await fetch(sim.url + "/config", {
        method: "PUT",
        headers: { Authorization: `Bearer ${sim.token}` },
        body: JSON.stringify({ rev: (await config(sim)).rev, changes: { "agents.codex.search": true } }),
      });
      expect_equal(took.status, 200, "qeld took the change");
      await sim.control("hold", "POST", { path: "/config", method: "GET" });
      await page.clock.fastForward(30_000);
      await holding("GET");
      // Until the configuration is read again the switch waits: a change made now would go on the
      // old revision.
      expect_equal(await focus_of(search), { focused: true, unavailable: true }, "the switch while the configuration is read again");
      await page.keyboard.press("Space");
      expect_equal(await config_puts(sim), 2, "no PUT /config beside the held one and qeld's own");

      await sim.control("release", "POST", { path: "/config" });
      await eventually(async () => expect_equal(await focus_of(search), { focused: true, unavailable: false }, "the switch once the configuration is read"), "the configuration read again");
      expect_equal(await search.getAttribute("aria-checked"), "true", "the change qeld took shows");
      expect_equal(await config_puts(sim), 2, "still no other PUT /config");

      // The next change goes on the revision qeld left.
      await page.keyboard.press("Space");
      await eventually(async () => expect_equal((await config(sim)).values["agents.codex.search"], false, "web search"), "the next change saved");
      await eventually(async () => expect_equal(await focus_of(search), { focused: true, unavailable: false }, "the switch after the next save"), "the next save to end");
      expect_equal(await d.getByText("Another device changed this first").count(), 0, "no word of another device");
      expect_equal(await config_puts(sim), 3, "the next change saved");
    },
  },
  {
    name: "an agent's preferences saved while qeld does not answer in time: Save waits until they are read again, and the next change goes on the revision qeld left",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      // The page's clock runs on its own until the test jumps it past the save's time-out.
      await page.clock.install();
      // Events would bring the record qeld took by themselves; here none arrive, as when the
      // connection falters.
      await page.route((url) => url.pathname === "/events", (route) => route.abort());
      await pair_in_preview(context, page, app, sim);
      const d = await open_computer(page, "Agents");
      await d.getByRole("button", { name: "Claude Code settings" }).click();
      const field = d.getByRole("combobox", { name: "Model ID" });
      const add = async (model: string) => {
        await field.fill(model);
        await d.getByRole("button", { name: "Add model" }).click();
      };
      const save = d.getByRole("button", { name: /^(Save|Saving…)$/ });
      const read = () => settings_record(sim);
      const puts = () => settings_puts(sim);
      const holding = (method: string) => held_request(sim, method, "/settings");

      await add("first");
      await sim.control("hold", "POST", { path: "/settings", method: "PUT" });
      await save.click();
      await holding("PUT");
      // qeld takes the record, but its answer does not arrive.
      await taken_late(page, sim, ["first"]);
      // Until the preferences are read again Save waits: made now, a save would go on the old revision.
      expect_equal([await save.innerText(), await save.isDisabled()], ["Saving…", true], "Save while they are read again");
      expect_equal(await puts(), 2, "no PUT /settings beside the held one and qeld's own");

      await sim.control("release", "POST", { path: "/settings" });
      // What qeld took shows as saved: nothing is left to save.
      await d.getByText("qeld did not answer in time").waitFor();
      await eventually(async () => expect_equal([await save.innerText(), await save.isDisabled()], ["Save", true], "Save once they are read"), "the preferences read again");
      expect_equal(await d.getByRole("list", { name: "Models offered" }).getByRole("listitem").allInnerTexts(), ["first"], "the chips");

      // The next change goes on the revision qeld left.
      await add("second");
      await save.click();
      await d.getByRole("status").filter({ hasText: "Saved" }).waitFor();
      expect_equal((await read()).settings.agents.claude.models, ["first", "second"], "the models saved");
      expect_equal(await d.getByText("Another device changed these settings").count(), 0, "no word of another device");
      expect_equal(await puts(), 3, "the second change saved");
    },
  },
  {
    name: "an agent's preferences saved while qeld does not answer in time still hold the default agent list after going back to it, until they are read again; the next choice goes on the revision qeld left",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await page.clock.install();
      await page.route((url) => url.pathname === "/events", (route) => route.abort());
      await pair_in_preview(context, page, app, sim);
      const d = await open_computer(page, "Agents");
      await d.getByRole("button", { name: "Claude Code settings" }).click();
      await d.getByRole("combobox", { name: "Model ID" }).fill("first");
      await d.getByRole("button", { name: "Add model" }).click();
      const read = () => settings_record(sim);
      const puts = () => settings_puts(sim);
      const holding = (method: string) => held_request(sim, method, "/settings");

      await sim.control("hold", "POST", { path: "/settings", method: "PUT" });
      await d.getByRole("button", { name: "Save" }).click();
      await holding("PUT");
      // qeld takes the record, but its answer does not arrive, nor that of the read that follows.
      await taken_late(page, sim, ["first"]);

      // Back on the list the save is still under way: a choice made now would go on the old revision.
      await d.getByRole("button", { name: "All agents" }).click();
      const list = d.getByRole("combobox", { name: "Default agent" });
      await list.waitFor();
      expect_equal(await list.getAttribute("aria-disabled"), "true", "the default agent list while the save is read again");
      await list.focus();
      await page.keyboard.press("ArrowDown");
      expect_equal(await list.inputValue(), "claude", "the list still shows the saved default");
      expect_equal(await puts(), 2, "no PUT /settings beside the held one and qeld's own");
      // Opened again meanwhile, the agent page waits as well, changed or not.
      await d.getByRole("button", { name: "Claude Code settings" }).click();
      const save = d.getByRole("button", { name: /^(Save|Saving…)$/ });
      expect_equal([await save.innerText(), await save.isDisabled()], ["Saving…", true], "Save on the page opened again");
      await d.getByRole("combobox", { name: "Model ID" }).fill("second");
      await d.getByRole("button", { name: "Add model" }).click();
      expect_equal([await save.innerText(), await save.isDisabled()], ["Saving…", true], "Save on the page opened again, with a change");
      await d.getByRole("button", { name: "All agents" }).click();

      await sim.control("release", "POST", { path: "/settings" });
      await eventually(async () => expect_equal(await list.getAttribute("aria-disabled"), null, "the list once the preferences are read"), "the preferences read again");
      await list.focus();
      await page.keyboard.press("ArrowDown");
      await eventually(async () => expect_equal((await read()).settings.defaultAgent, "codex", "the default"), "Codex saved as the default");
      expect_equal(await list.inputValue(), "codex", "the list shows the new default");
      expect_equal(await d.getByText("Another device changed these settings").count(), 0, "no word of another device");
      expect_equal(await puts(), 3, "the choice saved");
      expect_equal((await read()).settings.agents.claude.models, ["first"], "what qeld took is kept");
    },
  },
  {
    name: "an agent's preferences saved while qeld answers neither the save nor the read after it: the page stays with its unsaved changes, says qeld did not answer in time, and Save works again",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await page.clock.install();
      await page.route((url) => url.pathname === "/events", (route) => route.abort());
      await pair_in_preview(context, page, app, sim);
      const d = await open_computer(page, "Agents");
      await d.getByRole("button", { name: "Claude Code settings" }).click();
      await d.getByRole("combobox", { name: "Model ID" }).fill("first");
      await d.getByRole("button", { name: "Add model" }).click();
      const save = d.getByRole("button", { name: /^(Save|Saving…)$/ });
      const holding = (method: string) => held_request(sim, method, "/settings");

      await sim.control("hold", "POST", { path: "/settings", method: "PUT" });
      await save.click();
      await holding("PUT");
      await sim.control("hold", "POST", { path: "/settings", method: "GET" });
      await page.clock.fastForward(30_000);
      await holding("GET");
      expect_equal([await save.innerText(), await save.isDisabled()], ["Saving…", true], "Save while the preferences are read again");
      // The read is not answered in time either.
      await page.clock.fastForward(30_000);
      await d.getByRole("alert").filter({ hasText: "qeld did not answer in time" }).waitFor();
      expect_equal(await d.getByRole("list", { name: "Models offered" }).getByRole("listitem").allInnerTexts(), ["first"], "the unsaved chips");
      await eventually(async () => expect_equal([await save.innerText(), await save.isDisabled()], ["Save", false], "Save after the read failed"), "the controls released");

      // Once qeld answers again, Save sends the change.
      await sim.control("release", "POST", { path: "/settings" });
      await save.click();
      await d.getByRole("status").filter({ hasText: "Saved" }).waitFor();
      const read = () => settings_record(sim);
      expect_equal((await read()).settings.agents.claude.models, ["first"], "the models saved");
    },
  },
  {
    name: "the default agent list waits while its choice is saved: shows it, keeps the focus, takes no other from keys, the mouse or a value set directly, and works after",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await pair_in_preview(context, page, app, sim);
      const d = await open_computer(page, "Agents");
      const list = d.getByRole("combobox", { name: "Default agent" });
      await list.waitFor();
      expect_equal(await list.inputValue(), "claude", "Claude Code is the default at first");
      await sim.control("hold", "POST", { path: "/settings", method: "PUT" });
      await list.focus();
      await page.keyboard.press("ArrowDown");
      await eventually(async () => {
        const list = (await sim.control("held", "GET")) as { method: string; path: string }[];
        expect_equal(list, [{ method: "PUT", path: "/settings" }], "the save held by the daemon");
      }, "the save to reach the daemon");
      // Whether the list has the focus, reads as unavailable, shows its choices, and what it shows.
      const state = () =>
        list.evaluate((el: HTMLSelectElement) => ({
          focused: el === document.activeElement,
          unavailable: el.getAttribute("aria-disabled") === "true",
          open: el.matches(":open"),
          value: el.value,
        }));
      const waiting = { focused: true, unavailable: true, open: false, value: "codex" };
      expect_equal(await state(), waiting, "the list while Codex is saved");
      // Every change event the page sees from now on.
      await list.evaluate((el) => {
        (window as unknown as { changes: number }).changes = 0;
        el.addEventListener("change", () => (window as unknown as { changes: number }).changes++);
      });
      const changes = () => page.evaluate(() => (window as unknown as { changes: number }).changes);
      for (const key of ["ArrowUp", "Home", "Space", "Alt+ArrowDown"]) {
        await page.keyboard.press(key);
        expect_equal(await state(), waiting, `the list after ${key}`);
      }
      expect_equal(await changes(), 0, "no change from the keys");
      // A click would wait while the list reads as unavailable; the mouse presses on it regardless.
      const box = (await list.boundingBox())!;
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      expect_equal(await state(), waiting, "the list after a click");
      // Assistive technology may set the value without keys or a mouse (selectOption would wait
      // for the list to be available).
      await list.evaluate((el: HTMLSelectElement) => {
        el.value = "claude";
        el.dispatchEvent(new Event("change", { bubbles: true }));
      });
      await eventually(async () => expect_equal(await state(), waiting, "the list after its value was set"), "the shown choice back");
      const puts = () => settings_puts(sim);
      expect_equal(await puts(), 1, "one PUT /settings while the first is held");

      await sim.control("release", "POST", { path: "/settings" });
      await eventually(async () => expect_equal(await state(), { ...waiting, unavailable: false }, "the list after the save"), "the save to end");
      const saved = async () => (await (await fetch(sim.url + "/settings", { headers: { Authorization: `Bearer ${sim.token}` } })).json()).settings.defaultAgent;
      expect_equal(await saved(), "codex", "Codex saved as the default");
      expect_equal(await d.getByText("Another device changed these settings").count(), 0, "no word of another device");
      expect_equal(await puts(), 1, "still one PUT /settings");

      // Available again, the list opens to the mouse and changes with the keys.
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      expect_true((await state()).open, "the list opens to a click");
      await page.keyboard.press("Escape");
      await page.keyboard.press("ArrowUp");
      await eventually(async () => expect_equal(await saved(), "claude", "the default"), "Claude Code saved as the default");
      expect_equal(await puts(), 2, "the second choice saved");
    },
  },
];
