import { eventually, expect_equal, expect_true, type PageTest } from "../lib.ts";

export const boot_tests: PageTest[] = [
  {
    name: "boots in the browser preview and shows the welcome view",
    async run({ page, app, sim, problems }) {
      const foreign: string[] = [];
      page.on("request", (r) => {
        if (!r.url().startsWith(app + "/")) foreign.push(r.url());
      });
      await page.goto(app + "/");
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      expect_equal(await page.title(), "Qel", "page title");
      expect_equal(await page.getAttribute("html", "lang"), "en", "page language");
      expect_equal(await page.getAttribute('link[rel="icon"]', "href"), "/logo.svg", "icon");
      expect_true(await page.evaluate(() => typeof (window as any).__QEL__ === "undefined"), "no shell in a plain browser");
      expect_true(await page.getByText("Add a Mac or Linux computer running qeld.").isVisible(), "the add-a-computer text");
      await eventually(async () => expect_true(await page.getByRole("main").getByRole("button", { name: "Add a computer" }).isEnabled(), "Add enabled"), "Add a computer button");
      expect_equal(await page.getByRole("button", { name: "Start with this computer" }).count(), 0, "local start offered");
      expect_true(await page.getByRole("button", { name: "What is Qel?" }).isVisible(), "What is Qel? link");
      expect_equal(await page.locator('[data-qel-drag-region][role="banner"]').count(), 1, "top bar drag region");
      expect_equal(foreign, [], "requests outside the page's own origin");
      const requests = await sim.control("requests", "GET");
      expect_equal(requests.length, 0, "daemon requests without a paired computer");
      expect_equal(problems, [], "console errors");
    },
  },
  {
    name: "the start-up script leaves out what the first screen does not show, and fetches it after the first frame",
    async run({ page, app, problems }) {
      const scripts: string[] = [];
      page.on("request", (r) => {
        if (r.url().endsWith(".js")) scripts.push(new URL(r.url()).pathname);
      });
      await page.goto(app + "/");
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      const entry = await page.evaluate(() => (document.querySelector('script[type="module"][src]') as HTMLScriptElement).src);
      const code = await (await page.request.get(entry)).text();
      // Texts that only the settings, the Files dialog, the palette, the upload client and the
      // transfer queue hold.
      for (const text of ["Settings sections", "Move files between", "Wake the screen", "tus: ", "Incomplete download chunk"]) {
        expect_true(!code.includes(text), `start-up script holds "${text}"`);
      }
      // Once the first frame is up the rest arrives without being asked for, so opening it later
      // does not wait.
      await eventually(async () => expect_true(scripts.length >= 6, `scripts fetched after the first frame: ${scripts.join(", ")}`), "deferred code fetched");
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /^Settings/ }).click();
      await page.getByRole("dialog", { name: "Settings" }).waitFor();
      expect_equal(problems, [], "console errors");
    },
  },
];
