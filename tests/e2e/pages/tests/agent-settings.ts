import type { Locator, Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, type Ctx, type PageTest } from "../lib.ts";

// The Agents tab of a computer's settings and an agent's page, in the browser preview against the
// simulated daemon.

async function daemon(sim: Ctx["sim"], path: string, method = "GET", body?: unknown) {
  const res = await fetch(sim.url + path, {
    method,
    headers: { Authorization: `Bearer ${sim.token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

const puts = async (sim: Ctx["sim"], path: string) =>
  ((await sim.control(`requests?path=${path}`, "GET")) as { method: string }[]).filter((r) => r.method === "PUT").length;

/** Pairs the preview and opens the computer's Agents tab from the settings navigation. */
async function open_agents(ctx: Ctx) {
  const { page, context, app, sim } = ctx;
  await pair_in_preview(context, page, app, sim);
  await page.keyboard.press("Control+Comma");
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: /^qeld-sim/ }).click();
  await dialog.getByRole("tablist", { name: "qeld-sim settings" }).getByRole("tab", { name: "Agents" }).click();
  await dialog.getByRole("switch", { name: "Claude Code on" }).waitFor();
  return dialog;
}

const model_menu = (page: Page) => page.getByRole("button", { name: "Model", exact: true });
/**
 * Opens a menu from the keyboard: the toast that says a computer is ready stands over the composer
 * for a while after pairing, and holds still under the pointer a click would move there.
 */
async function press(control: Locator): Promise<void> {
  await control.focus();
  await control.press("Enter");
}

/** Ways a read of the preferences fails, and what the tab then says. */
const FAILED_READS: [string, (ctx: Ctx) => Promise<unknown>, string][] = [
  ["qeld answers with an error", (ctx) => ctx.sim.control("respond", "POST", { path: "/settings", status: 500, body: { error: "settings store locked" } }), "settings store locked"],
  ["qeld cannot be reached", (ctx) => ctx.page.route((url) => url.pathname === "/settings", (route) => route.abort()), "qeld-sim is not reachable."],
];

export const agent_settings_tests: PageTest[] = [
  ...FAILED_READS.map(
    ([how, fail, text]): PageTest => ({
      name: `agent settings: the Agents tab read again when ${how} keeps the records it has and says so below them, until a read succeeds`,
      async run(ctx) {
        const { page } = ctx;
        // The records read first go stale once the clock jumps; opening the tab again then reads them again.
        await page.clock.install();
        const dialog = await open_agents(ctx);
        const tabs = dialog.getByRole("tablist", { name: "qeld-sim settings" });
        const again = async () => {
          await tabs.getByRole("tab", { name: "General" }).click();
          await page.clock.fastForward(10_000);
          await tabs.getByRole("tab", { name: "Agents" }).click();
        };
        const list = dialog.getByRole("combobox", { name: "Default agent" });
        await list.waitFor();
        const failure = dialog.getByRole("alert").filter({ hasText: text });
        expect_equal(await failure.count(), 0, "no failure while the read succeeds");

        await fail(ctx);
        await again();
        await failure.waitFor();
        expect_equal(await failure.innerText(), text, "the failure's text");
        // What was read before stays, open to change.
        expect_equal(await list.inputValue(), "claude", "the default agent");
        expect_true(await dialog.getByRole("switch", { name: "Claude Code on" }).isVisible(), "the agents' switches");
        expect_equal(await dialog.locator('[data-agent="claude"]').getByText("Default model · Ask before commands and edits").count(), 1, "Claude's summary");
        await dialog.getByRole("button", { name: "Claude Code settings" }).click();
        await dialog.getByRole("button", { name: "Save", exact: true }).waitFor();
        await dialog.getByRole("button", { name: "All agents" }).click();

        // Read again successfully, the tab no longer says it failed.
        await page.unrouteAll();
        await again();
        await eventually(async () => expect_equal(await failure.count(), 0, "the failure once a read succeeds"), "the read again");
        expect_equal(await list.inputValue(), "claude", "the default agent");
      },
    }),
  ),
  {
    name: "agent settings: records read defensively: no default agent, an agent without models, empty options",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await pair_in_preview(context, page, app, sim);
      // Health lists Codex with an empty options list; the settings name no default agent and
      // give Claude no models list.
      const health = await daemon(sim, "/health");
      await sim.control("health", "PUT", { agents: health.agents.map((a: any) => (a.name === "codex" ? { ...a, options: [] } : a)) });
      const view = await daemon(sim, "/settings");
      const { models: _, ...claude } = view.settings.agents.claude;
      const odd = { ...view, settings: { ...view.settings, defaultAgent: "", agents: { ...view.settings.agents, claude } } };
      await sim.control("respond", "POST", { path: "/settings", status: 200, body: odd });
      await page.keyboard.press("Control+Comma");
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: /^qeld-sim/ }).click();
      await dialog.getByRole("tablist", { name: "qeld-sim settings" }).getByRole("tab", { name: "Agents" }).click();
      await dialog.getByRole("button", { name: "Claude Code settings" }).click();
      await dialog.getByText(/^None listed: chats offer the 3 models Claude Code reports\.$/).waitFor();
      await dialog.getByRole("button", { name: "All agents" }).click();
      await dialog.getByRole("button", { name: "Codex settings" }).click();
      await dialog.getByRole("button", { name: "Change program" }).waitFor();
      await dialog.getByRole("button", { name: "All agents" }).click();

      const select = dialog.getByRole("combobox", { name: "Default agent" });
      expect_equal(await select.inputValue(), "", "no agent shown as the default");
      await select.selectOption({ label: "Claude Code" });
      await eventually(async () => expect_equal((await daemon(sim, "/settings")).settings.defaultAgent, "claude", "the default agent saved"), "PUT /settings");
      expect_equal(ctx.problems, [], "no page errors");
    },
  },
  {
    name: "agent settings: switching an agent off and choosing the default agent for new chats reach the daemon",
    async run(ctx) {
      const { page, sim } = ctx;
      const dialog = await open_agents(ctx);
      const row = (name: string) => dialog.locator(`[data-agent="${name}"]`);
      expect_true(await row("gemini").getByRole("switch", { name: "Gemini CLI on" }).isDisabled(), "a missing agent cannot be switched on");
      expect_equal(await row("gemini").getByText("Not installed", { exact: true }).count(), 1, "its state");
      await dialog.getByText("Install Gemini CLI").waitFor();
      expect_equal(await dialog.locator("code", { hasText: "npm install -g @google/gemini-cli" }).count(), 1, "the install command");
      expect_equal(await row("claude").getByText("Default model · Ask before commands and edits").count(), 1, "Claude's summary");

      await dialog.getByRole("combobox", { name: "Default agent" }).selectOption({ label: "Codex" });
      await eventually(async () => expect_equal((await daemon(sim, "/settings")).settings.defaultAgent, "codex", "the default agent saved"), "PUT /settings");
      expect_equal((await daemon(sim, "/health")).runner, "codex", "Health names the new default");

      await row("codex").getByRole("switch", { name: "Codex on" }).click();
      await eventually(async () => expect_equal((await daemon(sim, "/config")).values.runners, ["claude"], "runners saved"), "PUT /config");
      const configPuts = await puts(sim, "/config");
      expect_equal(configPuts, 1, "one configuration change");

      // The last agent on stays on: nothing is sent.
      const claude = row("claude").getByRole("switch", { name: "Claude Code on" });
      await claude.click();
      // A change made after it is sent after anything that click would have sent.
      await row("codex").getByRole("switch", { name: "Codex on" }).click();
      await eventually(async () => expect_equal((await daemon(sim, "/config")).values.runners, ["claude", "codex"], "Codex back on"), "the next change");
      expect_equal(await puts(sim, "/config"), 2, "no change sent for the last agent");
      expect_equal(await claude.getAttribute("aria-checked"), "true", "the switch stays on");
    },
  },
  {
    name: "agent settings: Edit models… in the composer opens the agent's page, and the saved models reach the model menu",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await sim.control("features", "PUT", { taskOptions: true });
      await pair_in_preview(context, page, app, sim);
      await press(model_menu(page));
      await page.getByRole("menuitem", { name: "Edit models…" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("heading", { name: "Claude Code" }).waitFor();
      expect_true(await dialog.getByRole("button", { name: "All agents" }).isVisible(), "the way back to the list");
      await dialog.getByText("None listed: chats offer the 3 models Claude Code reports.").waitFor();

      const field = dialog.getByRole("combobox", { name: "Model ID" });
      await field.fill("bad id");
      await dialog.getByRole("button", { name: "Add model" }).click();
      await dialog.getByText("Model names use letters, digits and . _ : / - (no spaces).").waitFor();
      await field.fill("  claude-next:1m  ");
      await field.press("Enter");
      await field.fill("opus");
      await dialog.getByRole("button", { name: "Add model" }).click();
      expect_equal(await dialog.getByRole("list", { name: "Models offered" }).getByRole("listitem").allInnerTexts(), ["claude-next:1m", "opus"], "the chips");
      await dialog.getByRole("combobox", { name: "Default model" }).selectOption("claude-next:1m");
      await dialog.getByRole("combobox", { name: "Default effort" }).selectOption("high");
      await dialog.getByRole("button", { name: "Save", exact: true }).click();
      await dialog.getByRole("status").filter({ hasText: "Saved" }).waitFor();
      const saved = (await daemon(sim, "/settings")).settings.agents.claude;
      expect_equal(saved, { models: ["claude-next:1m", "opus"], defaultModel: "claude-next:1m", defaultEffort: "high", permissions: "approve" }, "the saved settings");

      // Removing the default model returns the default to the agent's own; Discard brings it back.
      await dialog.getByRole("button", { name: "Remove claude-next:1m" }).click();
      expect_equal(await dialog.getByRole("combobox", { name: "Default model" }).inputValue(), "", "the default is the agent's own");
      await dialog.getByRole("button", { name: "Discard" }).click();
      expect_equal(await dialog.getByRole("combobox", { name: "Default model" }).inputValue(), "claude-next:1m", "discarded");

      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await eventually(async () => {
        await press(model_menu(page));
        const items = await page.getByRole("menuitemcheckbox").allInnerTexts();
        await page.keyboard.press("Escape");
        expect_equal(items.map((t) => t.trim()), ["Default (claude-next:1m)", "claude-next:1m", "opus"], "the model menu");
      }, "the composer offers the chosen models");
    },
  },
  {
    name: "agent settings: running without asking is confirmed first, another device's save is reported, and program options save at once",
    async run(ctx) {
      const { page, sim } = ctx;
      const dialog = await open_agents(ctx);
      await dialog.getByRole("button", { name: "Claude Code settings" }).click();
      const permissions = dialog.getByRole("radiogroup", { name: "Permissions" });
      await permissions.getByRole("radio", { name: "Run without asking" }).click();
      await dialog.getByRole("button", { name: "Save", exact: true }).click();
      await dialog.getByText("Claude Code will run commands and edit files on qeld-sim without asking you first.").waitFor();
      expect_equal(await puts(sim, "/settings"), 0, "nothing saved before the answer");
      await dialog.getByRole("button", { name: "Allow and save" }).click();
      await dialog.getByRole("status").filter({ hasText: "Saved" }).waitFor();
      expect_equal((await daemon(sim, "/settings")).settings.agents.claude.permissions, "bypass", "saved");

      // Back to asking first needs no question.
      await permissions.getByRole("radio", { name: "Ask first" }).click();
      // Another device saved first: the daemon refuses this save, and the page says so.
      await sim.control("respond", "POST", { path: "/settings", status: 409, body: { error: "changed", code: "settings_changed" } });
      await dialog.getByRole("button", { name: "Save", exact: true }).click();
      await dialog.getByRole("alert").filter({ hasText: "Another device changed these settings. They are reloaded; make your change again." }).waitFor();
      expect_equal((await daemon(sim, "/settings")).settings.agents.claude.permissions, "bypass", "nothing saved");
      await dialog.getByRole("button", { name: "Save", exact: true }).click();
      await dialog.getByRole("status").filter({ hasText: "Saved" }).waitFor();
      expect_equal((await daemon(sim, "/settings")).settings.agents.claude.permissions, "approve", "saved without a question");

      await dialog.getByRole("button", { name: "All agents" }).click();
      await dialog.getByRole("button", { name: "Codex settings" }).click();
      await dialog.getByText("Profile in config.toml. Set on the computer; change it there.").waitFor();
      expect_true(await dialog.getByRole("button", { name: "Change profile" }).isDisabled(), "an option set on the computer is locked");
      await dialog.getByRole("radiogroup", { name: "Sandbox" }).getByRole("radio", { name: "Full access" }).click();
      await eventually(async () => expect_equal((await daemon(sim, "/config")).values["agents.codex.sandbox"], "danger-full-access", "sandbox"), "the choice saved");
      await dialog.getByRole("switch", { name: "Web search" }).click();
      await eventually(async () => expect_equal((await daemon(sim, "/config")).values["agents.codex.search"], true, "search"), "the switch saved");
      await dialog.getByRole("button", { name: "Change command timeout" }).click();
      const field = dialog.getByRole("textbox", { name: "Command timeout" });
      await field.fill("90");
      await field.press("Enter");
      await eventually(async () => expect_equal((await daemon(sim, "/config")).values["agents.codex.timeout"], 90, "a number"), "the number saved");
      await dialog.getByRole("button", { name: "Change command timeout" }).click();
      await field.fill("");
      await field.press("Enter");
      await eventually(async () => expect_equal("agents.codex.timeout" in (await daemon(sim, "/config")).values, false, "removed by null"), "the empty number saved as null");
    },
  },
  ...keyboard_tests(),
];

/** What has the keyboard focus: a control's accessible name or text, "the dialog" for its frame, or "the page". */
const focus_name = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return "the page";
    if (e.getAttribute("role") === "dialog") return "the dialog";
    return e.getAttribute("aria-label") ?? e.textContent?.trim() ?? e.tagName;
  });
const has_focus = (control: Locator) => control.evaluate((e) => e === document.activeElement);
/**
 * The focus on the control once the page has drawn a frame: a focused control that turns
 * disabled loses the focus only when the browser next updates the page.
 */
const expect_focus = async (page: Page, control: Locator, what: string) => {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  expect_true(await has_focus(control), `${what}: the focus is on ${await focus_name(page)}`);
};

/** The Agents tab and an agent's page driven from the keyboard: the focus follows each step. */
function keyboard_tests(): PageTest[] {
  const openers: [string, (dialog: Locator) => Locator][] = [
    ["its row", (dialog) => dialog.locator('[data-agent="claude"]').getByRole("button", { name: /^Claude Code/ }).first()],
    ["its settings button", (dialog) => dialog.getByRole("button", { name: "Claude Code settings" })],
  ];
  const pages: PageTest[] = openers.map(([how, opener]) => ({
    name: `agent settings with the keyboard: a page opened from ${how} takes the focus on its heading, and going back focuses ${how} again`,
    async run(ctx) {
      const { page } = ctx;
      const dialog = await open_agents(ctx);
      await opener(dialog).focus();
      await page.keyboard.press("Enter");
      const heading = dialog.getByRole("heading", { name: "Claude Code" });
      await heading.waitFor();
      await expect_focus(page, heading, "the page opened");
      // Tab goes on into the page, not back to the settings' navigation.
      await page.keyboard.press("Tab");
      await expect_focus(page, dialog.getByRole("combobox", { name: "Model ID" }), "Tab from the heading");
      await page.keyboard.press("Shift+Tab");
      await expect_focus(page, dialog.getByRole("button", { name: "All agents" }), "Shift+Tab back before the heading");
      await page.keyboard.press("Enter");
      await dialog.getByRole("switch", { name: "Claude Code on" }).waitFor();
      await expect_focus(page, opener(dialog), "back on the list");
    },
  }));
  const confirmation: PageTest = {
    name: "agent settings with the keyboard: the permissions question gives the focus back to Save, whether cancelled or allowed",
    async run(ctx) {
      const { page, sim } = ctx;
      const dialog = await open_agents(ctx);
      await dialog.getByRole("button", { name: "Claude Code settings" }).click();
      await dialog.getByRole("radiogroup", { name: "Permissions" }).getByRole("radio", { name: "Run without asking" }).click();
      const save = dialog.getByRole("button", { name: /^(Save|Saving…)$/ });
      const allow = dialog.getByRole("button", { name: "Allow and save" });
      await save.focus();
      await page.keyboard.press("Enter");
      await expect_focus(page, allow, "the question asked");
      await page.keyboard.press("Shift+Tab");
      await expect_focus(page, dialog.getByRole("button", { name: "Cancel", exact: true }), "Shift+Tab");
      await page.keyboard.press("Enter");
      await allow.waitFor({ state: "detached" });
      await expect_focus(page, save, "cancelled");
      expect_equal(await puts(sim, "/settings"), 0, "nothing saved when cancelled");

      await page.keyboard.press("Enter");
      await expect_focus(page, allow, "asked again");
      // The save is held at the daemon, so what is seen is the page while it runs.
      await sim.control("hold", "POST", { path: "/settings", method: "PUT" });
      await page.keyboard.press("Enter");
      await allow.waitFor({ state: "detached" });
      expect_equal(await save.innerText(), "Saving…", "the save running");
      await expect_focus(page, save, "allowed, while the save runs");
      expect_equal(await save.getAttribute("aria-disabled"), "true", "Save reads as unavailable meanwhile");
      await sim.control("release", "POST", { path: "/settings" });
      await dialog.getByRole("status").filter({ hasText: "Saved" }).waitFor();
      expect_equal((await daemon(sim, "/settings")).settings.agents.claude.permissions, "bypass", "saved");
      // Once "Saved" has gone nothing is left to save, and Save still holds the focus.
      await dialog.getByRole("status").filter({ hasText: "Saved" }).waitFor({ state: "detached" });
      await expect_focus(page, save, "once the save is over");
      expect_equal(await save.getAttribute("aria-disabled"), "true", "Save reads as unavailable with nothing to save");
    },
  };
  return [...pages, confirmation];
}
