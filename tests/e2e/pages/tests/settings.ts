import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, seed_app_state, type PageTest } from "../lib.ts";

// The settings dialog in the browser preview: its pages, the theme, the app log and the licences.

const dialog = (page: Page) => page.getByRole("dialog", { name: "Settings" });

async function open_settings(page: Page, app: string): Promise<void> {
  await page.goto(app + "/");
  await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
  await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /^Settings/ }).click();
  await dialog(page).getByRole("heading", { name: "General" }).waitFor();
}

export const settings_tests: PageTest[] = [
  {
    name: "settings: General in the preview, then the theme switched on Appearance, and Escape closes",
    async run({ page, app, problems }) {
      await page.emulateMedia({ colorScheme: "light" });
      await open_settings(page, app);
      const d = dialog(page);
      expect_equal(await d.getByTestId("about-line").textContent(), "Browser preview", "about line");
      expect_true(await d.getByRole("button", { name: "Check for updates" }).isDisabled(), "no update check in the preview");
      expect_true(await d.getByText("In memory (browser preview)").isVisible(), "credentials");
      await d.getByText(/ of 500 MB$/).waitFor();
      expect_true(await d.getByText("Automatic").isVisible(), "updates row");
      expect_true(await d.getByText("Ctrl+Shift+B").isVisible(), "side panel shortcut");
      expect_equal(await page.getByRole("status").count(), 0, "no update banner");
      await d.getByRole("button", { name: "Appearance" }).click();
      await d.getByRole("radio", { name: "Dark" }).click();
      await eventually(async () => expect_true(await page.evaluate(() => document.documentElement.classList.contains("dark")), "dark"), "theme");
      await d.getByRole("radio", { name: "Light" }).click();
      await eventually(async () => expect_true(await page.evaluate(() => !document.documentElement.classList.contains("dark")), "light"), "theme");
      await d.getByRole("radio", { name: "Large" }).click();
      expect_equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("zoom")), "1.1", "text size");
      await page.keyboard.press("Escape");
      await d.waitFor({ state: "detached" });
      expect_equal(problems, [], "console errors");
    },
  },
  {
    name: "settings: the theme choices are one stop for Tab, and the arrow keys move the choice as in any radio group",
    async run({ page, app, problems }) {
      await page.emulateMedia({ colorScheme: "light" });
      await open_settings(page, app);
      const d = dialog(page);
      await d.getByRole("button", { name: "Appearance" }).click();
      const radio = (name: string) => d.getByRole("radio", { name, exact: true }).first();
      const theme = d.getByRole("radiogroup", { name: "Theme" });
      await radio("System").focus();
      const stops = await theme.getByRole("radio").evaluateAll((all) => all.map((b) => (b as HTMLElement).tabIndex));
      expect_equal(stops, [0, -1, -1], "only the chosen theme takes Tab");
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowRight");
      expect_equal(await radio("Dark").getAttribute("aria-checked"), "true", "Dark chosen");
      expect_true(await radio("Dark").evaluate((b) => b === document.activeElement), "focus moves with the choice");
      await eventually(async () => expect_true(await page.evaluate(() => document.documentElement.classList.contains("dark")), "dark"), "theme");
      // From the last it wraps to the first; Up and Left go back.
      await page.keyboard.press("ArrowDown");
      expect_equal(await radio("System").getAttribute("aria-checked"), "true", "wrapped to System");
      await page.keyboard.press("ArrowUp");
      expect_equal(await radio("Dark").getAttribute("aria-checked"), "true", "back to Dark");
      await page.keyboard.press("ArrowLeft");
      expect_equal(await radio("Light").getAttribute("aria-checked"), "true", "Light");
      // Tab leaves the group for the text size choice.
      await page.keyboard.press("Tab");
      expect_true(await radio("Default").evaluate((b) => b === document.activeElement), "Tab leaves the theme group for the chosen text size");
      expect_equal(problems, [], "console errors");
    },
  },
  {
    name: "settings: the app log shows, filters, copies and clears its lines",
    async run({ page, app, context }) {
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app });
      // A stored field of the wrong form is logged as an error at start-up.
      await seed_app_state(page, { theme: 42 });
      await open_settings(page, app);
      const d = dialog(page);
      await d.getByRole("button", { name: "Open the app log" }).click();
      const log = d.getByRole("log", { name: "App log" });
      const line = log.getByText(/stored app state: theme had an unexpected form/);
      await line.waitFor();
      expect_true(/\[.+\] stored app state/.test((await line.textContent())!), "bracketed time");
      expect_true((await line.getAttribute("class"))!.includes("text-danger"), "error lines in the danger colour");
      expect_equal(await d.getByRole("button", { name: "General", exact: true }).getAttribute("aria-current"), "page", "General stays marked");
      await d.getByRole("button", { name: "Copy" }).click();
      await d.getByRole("button", { name: "Copied" }).waitFor();
      expect_true((await page.evaluate(() => navigator.clipboard.readText())).includes("] stored app state: theme"), "copied lines");
      await d.getByRole("textbox", { name: "Filter" }).fill("NOTHING LIKE IT");
      await log.getByText("Empty").waitFor();
      await d.getByRole("textbox", { name: "Filter" }).fill("THEME");
      await line.waitFor();
      await d.getByRole("button", { name: "Clear" }).click();
      await log.getByText("Empty").waitFor();
      await d.getByRole("button", { name: "Back to General" }).click();
      await d.getByRole("heading", { name: "General" }).waitFor();
    },
  },
  {
    name: "settings: the licences list the page's npm packages and the Debian libraries, searchable",
    async run({ page, app }) {
      await open_settings(page, app);
      const d = dialog(page);
      await d.getByRole("button", { name: "Show" }).click();
      await d.getByRole("heading", { name: "Licenses" }).waitFor();
      await d.getByText(/^Qel is built with these packages \(\d+\)/).waitFor();
      await d.getByText("Qel licence (MIT)").click();
      await d.getByText("Permission is hereby granted, free of charge").waitFor();
      const groups = () => d.locator("[data-license-group]").evaluateAll((els) => els.map((e) => e.getAttribute("data-license-group")));
      expect_equal((await groups())[0], "MIT", "largest group first");
      await d.getByRole("textbox", { name: "Search packages or licences" }).fill("libssl");
      expect_equal(await groups(), ["Apache-2.0"], "search by name");
      await d.getByText("Apache-2.0 · 1").click();
      expect_equal(await d.getByRole("link", { name: "libssl3 source" }).getAttribute("href"), "https://www.openssl.org/", "source link");
      await d.getByRole("textbox", { name: "Search packages or licences" }).fill("isc");
      await d.getByText("ISC · ").click();
      await d.getByRole("link", { name: "lucide-react source" }).waitFor();
      await d.getByRole("button", { name: "Back" }).click();
      await d.getByRole("heading", { name: "General" }).waitFor();
    },
  },
];
