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
