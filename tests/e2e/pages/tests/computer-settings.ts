import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, stored_app_state, type PageTest } from "../lib.ts";

// A paired computer's own settings page in the browser preview against the simulated daemon:
// renaming, addresses, the connection test, upgrades and restarts of its daemon, and removal.

const dialog = (page: Page) => page.getByRole("dialog", { name: "Settings" });

/** Opens the computer's settings page from its menu in the sidebar. */
async function open_computer(page: Page, name = "qeld-sim"): Promise<void> {
  await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: new RegExp(`^${name}`) }).first().click({ button: "right" });
  await page.getByRole("menu").getByRole("menuitem", { name: "Computer settings…" }).click();
  await dialog(page).getByRole("tablist", { name: `${name} settings` }).waitFor();
}

const tab = (page: Page, name: string) => dialog(page).getByRole("tab", { name }).click();

async function add_second_address(page: Page, sim: { control(path: string, method?: string, body?: unknown): Promise<any> }): Promise<string> {
  const second = (await sim.control("listen")).url as string;
  const { link } = await sim.control("link", "POST", { url: second });
  await page.evaluate((t) => navigator.clipboard.writeText(t), link);
  await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Add address", exact: true }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  return second;
}

const version_row = (page: Page) => dialog(page).getByText(/^Version/).locator("..");

export const computer_settings_tests: PageTest[] = [
  {
    name: "computer settings: rename, switch and label addresses, then remove with the warning for an address that did not confirm",
    async run({ page, app, sim, context, problems }) {
      await pair_in_preview(context, page, app, sim);
      const second = await add_second_address(page, sim);
      await open_computer(page);
      const d = dialog(page);
      await d.getByTestId("computer-status").getByText("Online").waitFor();

      // Rename: Escape cancels, blanks cannot be saved, Save commits.
      await d.getByRole("button", { name: "Rename" }).click();
      await d.getByRole("textbox", { name: "Name" }).fill("Studio");
      await page.keyboard.press("Escape");
      expect_true(await d.isVisible(), "Escape closes only the field");
      await d.getByRole("button", { name: "Rename" }).click();
      await d.getByRole("textbox", { name: "Name" }).fill("   ");
      expect_true(await d.getByRole("button", { name: "Save" }).isDisabled(), "blank name cannot be saved");
      await d.getByRole("textbox", { name: "Name" }).fill("Studio Mac");
      await d.getByRole("button", { name: "Save" }).click();
      await d.getByRole("tablist", { name: "Studio Mac settings" }).waitFor();
      await d.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: /^Studio Mac/ }).waitFor();
      expect_equal((await stored_app_state(page)).state.machines[0].name, "Studio Mac", "name stored");
      expect_true(await d.getByText("2 addresses · Remote 2").isVisible(), "connection summary");

      // Connection: use the first address again, label it.
      await tab(page, "Connection");
      const rows = d.getByText(/^http:\/\/127\.0\.0\.1/);
      expect_equal(await rows.count(), 2, "two address rows");
      await d.getByRole("button", { name: "Use", exact: true }).click();
      await eventually(async () => expect_equal(await d.getByText("In use").count(), 1, "one in use"), "route");
      await d.getByRole("button", { name: "Rename address" }).first().click();
      const field = d.getByRole("textbox", { name: "Address label" });
      expect_equal(await field.getAttribute("placeholder"), "Remote", "kind as placeholder");
      await field.fill("Office");
      await page.keyboard.press("Enter");
      await d.getByText("Office", { exact: true }).waitFor();

      // The second address goes away; removing the computer cannot be confirmed there.
      await sim.control("listen", "DELETE");
      await tab(page, "General");
      await d.getByRole("button", { name: "Remove…" }).click();
      const confirm = page.getByRole("dialog", { name: "Remove Studio Mac?" });
      expect_true(await confirm.getByText("Its conversations stay on Studio Mac. To add it again, paste a new qeld link.").isVisible(), "confirmation text");
      await confirm.getByRole("button", { name: "Remove", exact: true }).click();
      await page.getByText(`Removed here, but ${new URL(second).host} still lists this device`).waitFor();
      await page.getByText("Remove it there with qeld clients delete, or from Qel on that computer.").waitFor();
      await d.getByRole("heading", { name: "General" }).waitFor();
      expect_equal(await d.getByRole("button", { name: /^Studio Mac/ }).count(), 0, "no navigation item for it");
      const deletes = (await sim.control("requests?path=/pair", "GET")).filter((r: any) => r.method === "DELETE");
      expect_equal(deletes.map((r: any) => r.host), [new URL(sim.url).host], "DELETE /pair reached the reachable address");
      expect_equal(problems.filter((p) => !/ERR_CONNECTION_REFUSED|Failed to load resource/.test(p)), [], "console errors");
    },
  },
  {
    name: "computer settings: an update followed to its end, a pending restart applied from the banner",
    timeoutMs: 90_000,
    async run({ page, app, sim, context }) {
      await sim.control("maintenance", "PUT", { stepMs: 400, downMs: 800, pendingRestart: true });
      await pair_in_preview(context, page, app, sim);
      await open_computer(page);
      const d = dialog(page);
      const banner = d.getByTestId("restart-banner");
      await banner.getByText("Restart qeld on qeld-sim to apply").waitFor();
      await version_row(page).getByText("0.0.1-sim available").waitFor();
      expect_true(await d.getByText("Version 0.0.0-sim").isVisible(), "current version");

      await d.getByRole("button", { name: "Update", exact: true }).click();
      const confirm = page.getByRole("dialog", { name: "Update qeld on qeld-sim to 0.0.1-sim?" });
      await confirm.getByText(/^It downloads and checks the new version.*qeld-sim is unreachable for a few seconds\. Settings, pairings and conversations are kept\.$/).waitFor();
      await confirm.getByRole("button", { name: "Update", exact: true }).click();
      // The banner follows the running operation step by step.
      await banner.getByText(/^(Preparing|Checking|Installing|Restarting)…$/).waitFor();
      expect_true(await d.getByRole("button", { name: "Restart to apply" }).isDisabled(), "restart waits for the operation");
      await version_row(page).getByText("Updated to 0.0.1-sim").waitFor({ timeout: 30_000 });
      await d.getByText("Version 0.0.1-sim").waitFor();
      await banner.waitFor({ state: "detached" });

      // A new work folder waits for a restart, applied from the banner; the daemon's streams drop and come back.
      await d.getByRole("button", { name: "Choose folder" }).click();
      const folder = d.getByRole("textbox", { name: "Agents work in" });
      await folder.fill("relative/path");
      expect_true(await d.getByRole("button", { name: "Save" }).isDisabled(), "a folder must start with / or ~");
      await folder.fill("~/projects");
      await d.getByRole("button", { name: "Save" }).click();
      await banner.getByText("Restart qeld on qeld-sim to apply").waitFor();
      expect_true(await d.getByText("/home/sim/work").isVisible(), "the folder in force until the restart");
      await banner.getByRole("button", { name: "Restart to apply" }).click();
      await d.getByText("Restarted").first().waitFor({ timeout: 30_000 });
      await banner.waitFor({ state: "detached" });
      await d.getByText("~/projects").waitFor();
      await eventually(async () => {
        const events = (await sim.control("requests?path=/events", "GET")).length;
        expect_true(events >= 2, `the event stream reconnected after the restart (${events} requests)`);
      }, "events again");
      await d.getByRole("button", { name: "General", exact: true }).first().click();
      await d.getByRole("button", { name: "Open the app log" }).click();
      const log = d.getByRole("log", { name: "App log" });
      await log.getByText(/qeld-sim: upgrade op-\w+ started/).waitFor();
      await log.getByText("qeld-sim: upgrade done").waitFor();
      await log.getByText("qeld-sim: restart done").waitFor();
    },
  },
  {
    name: "computer settings: a rolled-back update and a restart refused while a turn runs",
    timeoutMs: 90_000,
    async run({ page, app, sim, context }) {
      await sim.control("maintenance", "PUT", { stepMs: 300, downMs: 300, next: { state: "rolled-back", error: "the new version did not start" } });
      await pair_in_preview(context, page, app, sim);
      await open_computer(page);
      const d = dialog(page);
      await d.getByRole("button", { name: "Update", exact: true }).click();
      await page.getByRole("dialog", { name: /^Update qeld on/ }).getByRole("button", { name: "Update", exact: true }).click();
      await version_row(page).getByText("Went back to the previous version: the new version did not start").waitFor({ timeout: 30_000 });
      expect_true(await d.getByText("Version 0.0.0-sim").isVisible(), "still the old version");

      // A turn starts while the confirmation is open: the daemon refuses, and the controls wait.
      await sim.control("agent", "PUT", { hold: true });
      await d.getByRole("button", { name: "Restart qeld" }).click();
      const confirm = page.getByRole("dialog", { name: "Restart qeld on qeld-sim?" });
      await confirm.waitFor();
      const started = await fetch(`${sim.url}/tasks`, { method: "POST", headers: { Authorization: `Bearer ${sim.token}` }, body: JSON.stringify({ prompt: "hold on" }) });
      expect_true(started.ok, "turn started");
      await confirm.getByRole("button", { name: "Restart", exact: true }).click();
      await d.getByRole("alert").getByText("Tasks are running; try again when they finish.").waitFor();
      await d.getByText("Updating or restarting waits until no task runs or waits.").waitFor();
      expect_true(await d.getByRole("button", { name: "Restart qeld" }).isDisabled(), "restart disabled while a turn runs");
    },
  },
  {
    name: "computer settings: the connection test reads out the time, security and API, lists issues, and explains a failure",
    async run({ page, app, sim, context }) {
      await pair_in_preview(context, page, app, sim);
      await sim.control("health", "PUT", {
        checks: { codex: { ok: false, detail: "not installed" }, actuation: { ok: false }, display: { ok: true }, accessibility: { ok: false, unknown: true } },
      });
      await open_computer(page);
      const d = dialog(page);
      await tab(page, "Connection");
      await d.getByText("Not tested yet").waitFor();
      await d.getByRole("button", { name: "Test", exact: true }).click();
      const readout = d.getByText(/ ms · not encrypted · qeld API v3$/);
      await readout.waitFor();
      expect_true(/^\d{1,2}:\d{2}:\d{2}/.test((await readout.textContent())!), "local time first");
      await d.getByText("Connected", { exact: true }).waitFor();
      const issues = d.getByRole("list", { name: "Computer issues" }).getByRole("listitem");
      expect_equal(await issues.allTextContents(), ["Codex: not installed · See agents", "Desktop actuation"], "issue lines");
      await issues.first().getByRole("button", { name: "See agents" }).click();
      expect_equal(await d.getByRole("tab", { name: "Agents" }).getAttribute("aria-selected"), "true", "link opens Agents");

      await tab(page, "Connection");
      await sim.control("away", "PUT", { away: true });
      await d.getByRole("button", { name: "Test", exact: true }).click();
      await d.getByText("Failed", { exact: true }).waitFor();
      await d.getByText(/: check the network or VPN and that qeld is running$/).waitFor();

      // The screen quality preset is kept per computer.
      await sim.control("away", "PUT", { away: false });
      await d.getByRole("radio", { name: "Low" }).click();
      await d.getByText("For slow or metered links: up to 720p at 15 fps and 1 Mbps").waitFor();
      expect_equal((await stored_app_state(page)).state.machines[0].liveQuality, "low", "preset stored");
    },
  },
];
