import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, press_held, shell_double_commands, type PageTest } from "../lib.ts";

// Settings inside a desktop shell double: the saved copies' size as the native side reports it, an
// update's download progress as its channel reports it, and a check that is already running.

async function with_shell(page: Page, token: string, historySize: number): Promise<void> {
  // A text, not a function: the test runner's transform would add helpers the page does not have.
  await page.addInitScript(`(() => {
    const channels = new Map();
    let next = 1;
    window.__qel = { checks: 0, size: ${historySize}, cleared: 0, finishCheck: null, finishDownload: null, send: null };
    const own = {
      ...${shell_double_commands(token)},
      history_size: () => window.__qel.size,
      history_clear: () => { window.__qel.cleared++; window.__qel.size = 0; return null; },
      "plugin:app|version": () => "1.0.0",
      updater_configured: () => true,
      "plugin:updater|check": () => {
        window.__qel.checks++;
        return new Promise((resolve) => {
          window.__qel.finishCheck = (found) => resolve(found ?? { rid: 7, version: "1.1.0", currentVersion: "1.0.0", date: null, body: null });
        });
      },
      // The download reports through the channel it was given and ends when the test says so.
      "plugin:updater|download_and_install": (a) => new Promise((resolve) => {
        window.__qel.send = (event) => channels.get(a.onEvent)(event);
        window.__qel.finishDownload = resolve;
      }),
      "plugin:process|restart": () => new Promise(() => {}),
    };
    window.__QEL__ = {
      async invoke(cmd, args) {
        if (own[cmd]) return own[cmd](args);
        throw "unknown command " + cmd;
      },
      transformCallback: (fn) => {
        const id = next++;
        channels.set(id, fn);
        return id;
      },
    };
  })();`);
}

const settings = (page: Page) => page.getByRole("dialog", { name: "Settings" });

async function open_settings(page: Page, app: string): Promise<void> {
  await page.goto(app + "/");
  await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /^Settings/ }).click();
  await settings(page).getByRole("heading", { name: "General" }).waitFor();
}

const shell = <T>(page: Page, fn: string) => page.evaluate(fn) as Promise<T>;

/** The mark a quiet boundary leaves where the update banner failed. */
const banner_failed = (page: Page) => page.locator('[data-view-error="the update banner"][hidden]');

const SIZES: [number, string, boolean][] = [
  [1_234_567_890, "1.2 GB of 500 MB", true],
  [12_345, "12 KB of 500 MB", true],
  [0, "0 KB of 500 MB", false],
];

export const settings_shell_tests: PageTest[] = SIZES.map(
  ([size, text, clearable]): PageTest => ({
    name: `settings: saved copies of ${size} bytes read "${text}"${clearable ? "" : " and cannot be cleared"}`,
    async run({ page, app, sim }) {
      await with_shell(page, sim.token, size);
      await open_settings(page, app);
      const d = settings(page);
      await d.getByText(text, { exact: true }).waitFor();
      const clear = d.getByRole("button", { name: "Clear saved copies" });
      expect_equal(await clear.isEnabled(), clearable, "Clear saved copies enabled");
      if (!clearable) return;
      await clear.click();
      await d.getByText("0 KB of 500 MB", { exact: true }).waitFor();
      expect_equal(await shell<number>(page, "window.__qel.cleared"), 1, "copies cleared once");
      expect_true(await clear.isDisabled(), "nothing left to clear");
    },
  }),
).concat([
  {
    name: "settings: a running check holds the button and is not asked again; the download shows its percentage, or KB without a length",
    async run({ page, app, sim }) {
      await with_shell(page, sim.token, 0);
      await open_settings(page, app);
      const d = settings(page);
      // The launch check is running: the button is held, so a second check cannot start.
      const check = d.getByRole("button", { name: "Check for updates" });
      await eventually(async () => expect_equal(await shell<number>(page, "window.__qel.checks"), 1, "checks asked"), "the launch check");
      expect_true(await check.isDisabled(), "Check for updates while checking");
      // Opening the settings again does not start another check beside the running one.
      await page.keyboard.press("Escape");
      await d.waitFor({ state: "detached" });
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /^Settings/ }).click();
      await d.getByRole("heading", { name: "General" }).waitFor();
      expect_true(await check.isDisabled(), "Check for updates still held");
      // A press on the held button reaches nothing: the running check stays the only one. A
      // second check would have taken the check's answer, so its count is read once that has landed.
      await press_held(page, check, "Check for updates while checking");
      await shell(page, "window.__qel.finishCheck()");
      const install = d.getByRole("button", { name: "Install and restart" });
      await install.waitFor();
      expect_equal(await shell<number>(page, "window.__qel.checks"), 1, "checks asked after pressing the held button");

      await install.click();
      const banner = page.locator("[data-update-banner]");
      await eventually(async () => expect_true(await shell<boolean>(page, "!!window.__qel.send"), "download started"), "the download");
      await shell(page, `window.__qel.send({ event: "Started", data: { contentLength: 2000000 } })`);
      await shell(page, `window.__qel.send({ event: "Progress", data: { chunkLength: 1500000 } })`);
      await banner.getByText("Installing update… 75%", { exact: true }).waitFor();
      // A download whose length is not known counts kilobytes.
      await shell(page, `window.__qel.send({ event: "Started", data: {} })`);
      await shell(page, `window.__qel.send({ event: "Progress", data: { chunkLength: 548000 } })`);
      await banner.getByText("Installing update… 2000 KB", { exact: true }).waitFor();
      await shell(page, "window.__qel.finishDownload()");
      await banner.getByText("Update installed. Restarting…", { exact: true }).waitFor();
    },
  },
  {
    name: "update banner: its code refused at start-up is fetched again once a check finds an update, which is announced",
    async run({ page, app, sim }) {
      let refused = 0;
      let refuse = true;
      await page.route(/\/assets\/update-views-[^/]*\.js$/, (route) => {
        if (!refuse) return route.continue();
        refused++;
        return route.abort();
      });
      await with_shell(page, sim.token, 0);
      await page.goto(app + "/");
      // The banner's code is fetched from the first frame on; the launch check is held meanwhile.
      await eventually(async () => expect_equal(await shell<number>(page, "window.__qel.checks"), 1, "checks asked"), "the launch check");
      await eventually(async () => expect_true(refused > 0 && (await banner_failed(page).count()) === 1, "the banner's code refused and the banner failed"), "the refused code");
      refuse = false;
      await shell(page, "window.__qel.finishCheck()");
      await page.locator("[data-update-banner]").getByText("Qel 1.1.0 is available.", { exact: true }).waitFor();
      expect_equal(await banner_failed(page).count(), 0, "no failed banner left");
    },
  },
  {
    name: "update banner: the updater's own code refused at start-up is noted in the app log, and brought later by Settings, announces the update its check finds",
    async run({ page, app, sim }) {
      const unhandled: string[] = [];
      page.on("pageerror", (error) => unhandled.push(error.message));
      let refused = 0;
      let refuse = true;
      await page.route(/\/assets\/update-state-[^/]*\.js$/, (route) => {
        if (!refuse) return route.continue();
        refused++;
        return route.abort();
      });
      await with_shell(page, sim.token, 0);
      await page.goto(app + "/");
      await eventually(async () => expect_true(refused > 0, "the updater's code refused"), "the refused code");
      refuse = false;
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /^Settings/ }).click();
      await settings(page).getByRole("heading", { name: "General" }).waitFor();
      expect_equal(await shell<number>(page, "window.__qel.checks"), 0, "no launch check without the updater's code");
      await settings(page).getByRole("button", { name: "Check for updates" }).click();
      await eventually(async () => expect_equal(await shell<number>(page, "window.__qel.checks"), 1, "checks asked"), "the check");
      await shell(page, "window.__qel.finishCheck()");
      await page.locator("[data-update-banner]").getByText("Qel 1.1.0 is available.", { exact: true }).waitFor();
      const log_lines = settings(page).getByRole("log", { name: "App log" });
      await settings(page).getByRole("button", { name: "Open the app log" }).click();
      await log_lines.getByText("loading the updater's code failed:").first().waitFor();
      expect_equal(unhandled, [], "no unhandled failure");
    },
  },
  {
    name: "update banner: one that cannot draw the update found fails once and stays quiet while nothing moves on; installing draws it again",
    async run({ page, app, sim }) {
      await with_shell(page, sim.token, 0);
      await open_settings(page, app);
      const d = settings(page);
      await eventually(async () => expect_equal(await shell<number>(page, "window.__qel.checks"), 1, "checks asked"), "the launch check");
      // A version the banner cannot show as text; the About card writes it into a line of its own.
      await shell(page, `window.__qel.finishCheck({ rid: 7, version: { major: 1 }, currentVersion: "1.0.0", date: null, body: null })`);
      const install = d.getByRole("button", { name: "Install and restart" });
      await install.waitFor();
      await banner_failed(page).waitFor({ state: "attached" });
      // The window draws again (the settings closed and opened) while the update stays found.
      await page.keyboard.press("Escape");
      await d.waitFor({ state: "detached" });
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /^Settings/ }).click();
      await d.getByRole("button", { name: "Open the app log" }).click();
      const failures = () => d.getByRole("log", { name: "App log" }).getByText("showing the update banner failed:").count();
      expect_equal(await failures(), 1, "failures of the banner logged while the update stays found");
      expect_equal(await banner_failed(page).count(), 1, "the banner still failed");

      await d.getByRole("button", { name: "Back to General" }).click();
      await install.click();
      const banner = page.locator("[data-update-banner]");
      await banner.getByText("Installing update… 0 KB", { exact: true }).waitFor();
      await eventually(async () => expect_true(await shell<boolean>(page, "!!window.__qel.send"), "download started"), "the download");
      await shell(page, `window.__qel.send({ event: "Started", data: { contentLength: 2000000 } })`);
      await shell(page, `window.__qel.send({ event: "Progress", data: { chunkLength: 1500000 } })`);
      await banner.getByText("Installing update… 75%", { exact: true }).waitFor();
      await d.getByRole("button", { name: "Open the app log" }).click();
      expect_equal(await failures(), 1, "failures of the banner logged in all");
    },
  },
  {
    name: "settings: after Ask again the notifications page says the refusal is forgotten, also when opened again; a failed write shows beside the button",
    async run({ page, app, sim }) {
      // The program keeps the refusal itself: the web view reports it as denied.
      await page.addInitScript(`(() => {
        Object.defineProperty(Notification, "permission", { get: () => "denied" });
        window.__forget = { calls: 0, fail: "Could not keep the choice: No space left on device (os error 28)", answer: null };
        window.__QEL__ = {
          async invoke(cmd, args) {
            const own = {
              ...${shell_double_commands(sim.token)},
              "plugin:app|version": () => "1.0.0",
              updater_configured: () => false,
              "plugin:notification|forget_refusal": () => {
                window.__forget.calls++;
                const fail = window.__forget.fail;
                window.__forget.fail = "";
                // Answered once the test lets the write end.
                return new Promise((resolve, reject) => {
                  window.__forget.answer = () => (fail ? reject(fail) : resolve(null));
                });
              },
            };
            if (own[cmd]) return own[cmd](args);
            throw "unknown command " + cmd;
          },
          transformCallback: () => 1,
        };
      })();`);
      await open_settings(page, app);
      const d = settings(page);
      const open_notifications = () => d.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Notifications" }).click();
      await open_notifications();
      const row = d.getByRole("region", { name: "System notifications" });
      await row.getByText("Turned off for Qel. Qel keeps this choice itself, not your system's settings.", { exact: true }).waitFor();
      const again = row.getByRole("button", { name: "Ask again" });

      // The write fails: its reason shows beside the button, which can be pressed again.
      await again.click();
      await eventually(async () => expect_equal(await shell<number>(page, "window.__forget.calls"), 1, "forget asked"), "the first press");
      expect_true(await again.isDisabled(), "Ask again held while the choice is written");
      await shell(page, "window.__forget.answer()");
      await row.getByRole("alert").getByText("Could not keep the choice: No space left on device (os error 28)", { exact: true }).waitFor();
      expect_true(await again.isEnabled(), "Ask again can be pressed again");

      await again.click();
      await eventually(async () => expect_equal(await shell<number>(page, "window.__forget.calls"), 2, "forget asked again"), "the second press");
      await shell(page, "window.__forget.answer()");
      await row.getByText("Qel asks again the next time it starts.", { exact: true }).waitFor();
      expect_equal(await again.count(), 0, "no Ask again once forgotten");
      expect_equal(await row.getByRole("alert").count(), 0, "the failure is gone");

      // Opened again, the page still knows.
      await page.keyboard.press("Escape");
      await d.waitFor({ state: "detached" });
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /^Settings/ }).click();
      await open_notifications();
      await row.getByText("Qel asks again the next time it starts.", { exact: true }).waitFor();
      expect_equal(await again.count(), 0, "no Ask again when opened again");
    },
  },
]);
