import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, seed_app_state, as_desktop_app, type PageTest } from "../lib.ts";

// Updating restarts the program, so it waits while a turn runs: the page gets a desktop shell
// whose updater finds a new version, and a turn runs on the simulated daemon.

async function with_update(page: Page, token: string): Promise<void> {
  await as_desktop_app(
    page,
    token,
    `"plugin:app|version": () => "1.0.0",
      updater_configured: () => true,
      "plugin:updater|check": () => ({ rid: 5, version: "1.1.0", currentVersion: "1.0.0", date: null, body: null }),
      "plugin:updater|download_and_install": (a) => void window.__updaterCalls.push("install " + a.rid),
      "plugin:process|restart": () => void window.__updaterCalls.push("restart"),`,
    "window.__updaterCalls = [];",
  );
}

const banner = (page: Page) => page.locator("[data-update-banner]");
const updater_calls = (page: Page) => page.evaluate(() => (window as any).__updaterCalls as string[]);

export const update_busy_tests: PageTest[] = [
  {
    name: "updating is held back while a turn runs and goes ahead once it has ended",
    async run({ page, app, sim }) {
      await sim.control("agent", "PUT", { stepMs: 150, slow: true });
      await with_update(page, sim.token);
      await seed_app_state(page, {
        machines: [{ id: "m1", name: "qeld-sim", addresses: [{ id: "a1", url: sim.url }] }],
        activeMachineId: "m1",
      });
      await page.goto(app + "/");
      await banner(page).getByText("Qel 1.1.0 is available.", { exact: true }).waitFor();
      const prompt = page.getByRole("textbox", { name: "Task prompt" });
      await prompt.fill("Explain the build");
      await prompt.press("Enter");
      await page.getByRole("button", { name: "Stop" }).waitFor();

      await banner(page).getByText("Qel 1.1.0 is available. Finish the current turn before updating.", { exact: true }).waitFor();
      expect_true(await banner(page).getByRole("button", { name: "Update…" }).isDisabled(), "Update… while the turn runs");
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /^Settings/ }).click();
      const settings = page.getByRole("dialog", { name: "Settings" });
      expect_true(await settings.getByRole("button", { name: "Install and restart" }).isDisabled(), "the About card's install while the turn runs");
      await page.keyboard.press("Escape");
      await settings.waitFor({ state: "detached" });
      expect_equal(await updater_calls(page), [], "nothing installed while the turn runs");

      await page.getByRole("button", { name: "Stop" }).click();
      await page.getByRole("button", { name: "Send" }).waitFor();
      await banner(page).getByText("Qel 1.1.0 is available.", { exact: true }).waitFor();
      await banner(page).getByRole("button", { name: "Update…" }).click();
      const ask = page.getByRole("dialog", { name: "Install Qel 1.1.0?" });
      const off = await ask.evaluate((e) => {
        const r = e.getBoundingClientRect();
        return Math.abs(r.top - (window.innerHeight - r.bottom));
      });
      expect_true(off <= 1, `the question centred in the window (off by ${off} px)`);
      await ask.getByRole("button", { name: "Install and restart" }).click();
      await eventually(async () => expect_equal(await updater_calls(page), ["install 5", "restart"], "installed and restarted"), "the update installed");
    },
  },
];
