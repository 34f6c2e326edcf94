import { eventually, expect_equal, seed_app_state, type PageTest } from "../lib.ts";
import type { Page } from "playwright-core";

const root_state = (page: Page) =>
  page.evaluate(() => ({
    dark: document.documentElement.classList.contains("dark"),
    zoom: document.documentElement.style.getPropertyValue("zoom"),
    background: getComputedStyle(document.body).backgroundColor,
  }));

export const appearance_tests: PageTest[] = [
  {
    name: "a stored dark theme and large text apply",
    async run({ page, app }) {
      await seed_app_state(page, { theme: "dark", textSize: "large" });
      await page.goto(app + "/");
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      expect_equal(await root_state(page), { dark: true, zoom: "1.1", background: "rgb(11, 12, 15)" }, "root");
    },
  },
  {
    name: "light theme and small text apply whatever the system asks",
    async run({ page, app }) {
      await page.emulateMedia({ colorScheme: "dark" });
      await seed_app_state(page, { theme: "light", textSize: "small" });
      await page.goto(app + "/");
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      expect_equal(await root_state(page), { dark: false, zoom: "0.92", background: "rgb(255, 255, 255)" }, "root");
    },
  },
  {
    name: "the system theme is followed live",
    async run({ page, app }) {
      await page.emulateMedia({ colorScheme: "light" });
      await page.goto(app + "/");
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      expect_equal(await root_state(page), { dark: false, zoom: "", background: "rgb(255, 255, 255)" }, "light system");
      await page.emulateMedia({ colorScheme: "dark" });
      await eventually(async () => expect_equal((await root_state(page)).dark, true, "dark class"), "switch to dark");
      await page.emulateMedia({ colorScheme: "light" });
      await eventually(async () => expect_equal((await root_state(page)).dark, false, "dark class"), "switch back");
    },
  },
];

/** The page as it stands before any of the app's scripts has run: they are held back. */
async function first_frame(page: Page, app: string): Promise<{ dark: boolean; background: string }> {
  await page.route("**/assets/*.js", (route) => route.abort());
  await page.goto(app + "/", { waitUntil: "load" });
  return page.evaluate(() => ({
    dark: document.documentElement.classList.contains("dark"),
    background: getComputedStyle(document.documentElement).backgroundColor,
  }));
}

export const first_frame_tests: PageTest[] = [
  {
    name: "the first frame wears the stored or system theme before the app's scripts run",
    async run({ page, app }) {
      await page.emulateMedia({ colorScheme: "light" });
      await seed_app_state(page, { theme: "dark" });
      expect_equal(await first_frame(page, app), { dark: true, background: "rgb(11, 12, 15)" }, "stored dark");
    },
  },
  {
    name: "the first frame follows a dark system unless light is chosen",
    async run({ page, app, context }) {
      await page.emulateMedia({ colorScheme: "dark" });
      expect_equal(await first_frame(page, app), { dark: true, background: "rgb(11, 12, 15)" }, "system dark");
      const other = await context.newPage();
      await other.emulateMedia({ colorScheme: "dark" });
      await seed_app_state(other, { theme: "light" });
      expect_equal(await first_frame(other, app), { dark: false, background: "rgb(255, 255, 255)" }, "light chosen");
    },
  },
];
