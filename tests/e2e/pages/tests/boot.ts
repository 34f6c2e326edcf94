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
      await eventually(async () => expect_true(await page.getByRole("button", { name: "Add a computer" }).isEnabled(), "Add enabled"), "Add a computer button");
      expect_equal(await page.getByRole("button", { name: "Start with this computer" }).count(), 0, "local start offered");
      expect_true(await page.getByRole("button", { name: "What is Qel?" }).isVisible(), "What is Qel? link");
      expect_equal(await page.locator('[data-qel-drag-region][role="banner"]').count(), 1, "top bar drag region");
      expect_equal(foreign, [], "requests outside the page's own origin");
      const requests = await sim.control("requests", "GET");
      expect_equal(requests.length, 0, "daemon requests without a paired computer");
      expect_equal(problems, [], "console errors");
    },
  },
];
