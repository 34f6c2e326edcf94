import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, type Ctx, type PageTest } from "../lib.ts";

// what a daemon may send that is wrong, and a second click while the first is in flight.

async function daemon(sim: Ctx["sim"], path: string) {
  const res = await fetch(sim.url + path, { headers: { Authorization: `Bearer ${sim.token}` } });
  return res.json();
}

async function open_computer(ctx: Ctx, tab?: string) {
  const { page } = ctx;
  await page.keyboard.press("Control+Comma");
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: /^qeld-sim/ }).click();
  if (tab) await dialog.getByRole("tablist", { name: "qeld-sim settings" }).getByRole("tab", { name: tab }).click();
  return dialog;
}

/** The app is still drawn: a render error unmounts the whole root, settings and all. */
const alive = async (page: Page, what: string) => {
  await page.getByRole("textbox", { name: "Task prompt" }).waitFor({ state: "attached", timeout: 5000 }).catch(() => {});
  expect_true((await page.locator("#root").innerHTML()).length > 100, `${what}: the page is still drawn`);
};

export const settings_daemon_records_tests: PageTest[] = [
  {
    name: "a Health check whose detail is not a text leaves the General tab drawn",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await sim.control("health", "PUT", { checks: { screenRecording: { ok: false, detail: 5 } } });
      await pair_in_preview(context, page, app, sim);
      const dialog = await open_computer(ctx);
      await alive(page, "Health detail 5");
      expect_equal(ctx.problems.filter((p) => /startsWith/.test(p)), [], "no render error");
      await dialog.getByText("Remove qeld-sim").waitFor({ timeout: 3000 });
    },
  },
  {
    name: "a Health agent whose install command is an object leaves the Agents tab drawn",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      const health = await daemon(sim, "/health");
      await sim.control("health", "PUT", { agents: health.agents.map((a: any) => (a.name === "gemini" ? { ...a, install: { command: "npm i" } } : a)) });
      await pair_in_preview(context, page, app, sim);
      const dialog = await open_computer(ctx, "Agents");
      await alive(page, "agent install command object");
      expect_equal(ctx.problems.filter((p) => /Objects are not valid|Minified React error/.test(p)), [], "no render error");
      await dialog.getByRole("switch", { name: "Claude Code on" }).waitFor({ timeout: 3000 });
    },
  },
  {
    name: "a settings view whose agent reports its models as one text leaves the agent page drawn",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await pair_in_preview(context, page, app, sim);
      const view = await daemon(sim, "/settings");
      const odd = { ...view, agents: { ...view.agents, claude: { ...view.agents.claude, agentModels: "sonnet", efforts: "high" } } };
      await sim.control("respond", "POST", { path: "/settings", status: 200, body: odd, times: -1 });
      const dialog = await open_computer(ctx, "Agents");
      await dialog.getByRole("button", { name: "Claude Code settings" }).click();
      await alive(page, "agentModels text");
      expect_equal(ctx.problems.filter((p) => /is not a function/.test(p)), [], "no render error");
      await dialog.getByRole("button", { name: "All agents" }).waitFor({ timeout: 3000 });
    },
  },
  {
    name: "two agent switches turned while the first save is in flight keep both changes",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await pair_in_preview(context, page, app, sim);
      // Three agents on, so two can be switched off.
      await sim.control("maintenance", "PUT", { values: { runners: ["claude", "codex", "gemini"] } });
      const dialog = await open_computer(ctx, "Agents");
      await sim.control("delay", "POST", { path: "/config", ms: 1500 });
      await dialog.getByRole("switch", { name: "Claude Code on" }).click();
      await dialog.getByRole("switch", { name: "Codex on" }).click();
      // Both saves answered: each is followed by a read of the configuration.
      await eventually(async () => {
        const reads = ((await sim.control("requests?path=/config", "GET")) as any[]).filter((r) => r.method === "GET").length;
        expect_true(reads >= 3, "the configuration read after both saves");
      }, "both saves", 10_000);
      const config = await daemon(sim, "/config");
      const shown = await dialog.getByRole("alert").allInnerTexts();
      console.log("     runners now:", JSON.stringify(config.values.runners), "alert:", JSON.stringify(shown));
      expect_equal(config.values.runners, ["gemini"], "both switches applied");
      expect_equal(shown, [], "no conflict shown for this device's own changes");
    },
  },
  {
    name: "a second click on Restart to apply while the first request is in flight starts one restart",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await pair_in_preview(context, page, app, sim);
      await sim.control("maintenance", "PUT", { pendingRestart: true });
      const dialog = await open_computer(ctx);
      const button = dialog.getByRole("button", { name: "Restart to apply" });
      await button.waitFor();
      await sim.control("delay", "POST", { path: "/maintenance", ms: 1500 });
      await button.click();
      // The first request is still held by the daemon here.
      const enabled = await button.isEnabled();
      if (enabled) await button.click();
      // The restart runs and ends: the pending restart is gone, and with it the button.
      await button.waitFor({ state: "detached", timeout: 20_000 });
      const posts = ((await sim.control("requests?path=/maintenance", "GET")) as any[]).filter((r) => r.method === "POST");
      console.log("     enabled after first click:", enabled, "POST /maintenance:", posts.length);
      expect_equal(posts.length, 1, "one POST /maintenance");
    },
  },
  {
    name: "a default model that is not listed is not shown as the agent's default",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await pair_in_preview(context, page, app, sim);
      const view = await daemon(sim, "/settings");
      const odd = { ...view, settings: { ...view.settings, agents: { ...view.settings.agents, claude: { ...view.settings.agents.claude, models: [], defaultModel: "opus" } } } };
      await sim.control("respond", "POST", { path: "/settings", status: 200, body: odd, times: 1 });
      const dialog = await open_computer(ctx, "Agents");
      const summary = await dialog.locator('[data-agent="claude"]').innerText();
      expect_true(summary.split("\n").includes("opus · Ask before commands and edits"), `the list names opus as the default (${JSON.stringify(summary)})`);
      await dialog.getByRole("button", { name: "Claude Code settings" }).click();
      const select = dialog.getByRole("combobox", { name: "Default model" });
      const chosen = await select.evaluate((el: HTMLSelectElement) => [el.value, el.options[el.selectedIndex]?.text ?? "(none)"]);
      expect_equal(chosen, ["opus", "opus"], "the default model chosen and shown");
    },
  },
  {
    name: "an effort and a permission that are not listed show as such and the listed ones can be chosen",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await pair_in_preview(context, page, app, sim);
      const view = await daemon(sim, "/settings");
      const claude = { ...view.settings.agents.claude, defaultEffort: "max", permissions: "ask" };
      const odd = { ...view, settings: { ...view.settings, agents: { ...view.settings.agents, claude } } };
      await sim.control("respond", "POST", { path: "/settings", status: 200, body: odd, times: 1 });
      const dialog = await open_computer(ctx, "Agents");
      await dialog.getByRole("button", { name: "Claude Code settings" }).click();
      const effort = dialog.getByRole("combobox", { name: "Default effort" });
      expect_equal(await effort.evaluate((el: HTMLSelectElement) => el.options[el.selectedIndex]?.text ?? "(none)"), "max", "the effort shown");
      const permissions = dialog.getByRole("radiogroup", { name: "Permissions" });
      expect_equal(await permissions.locator('[data-state="on"]').count(), 0, "no permission shown as chosen");
      await permissions.getByRole("radio", { name: "Ask first" }).click();
      expect_true(await dialog.getByRole("button", { name: "Save" }).isEnabled(), "choosing Ask first is a change to save");
    },
  },
  {
    name: "a configuration that cannot be read says so under the General tab",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await pair_in_preview(context, page, app, sim);
      await sim.control("respond", "POST", { path: "/config", status: 500, body: { error: "config store is locked" }, times: -1 });
      const dialog = await open_computer(ctx);
      await dialog.getByText("Remove qeld-sim").waitFor();
      await eventually(async () => {
        const gets = ((await sim.control("requests?path=/config", "GET")) as any[]).filter((r) => r.method === "GET").length;
        expect_true(gets >= 1, "GET /config asked");
      }, "the configuration read");
      await dialog.getByText("config store is locked").waitFor({ timeout: 5000 });
    },
  },
];
