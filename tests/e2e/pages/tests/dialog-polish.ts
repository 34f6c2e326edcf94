import type { Page } from "playwright-core";
import { expect_equal, expect_true, type Ctx, type PageTest } from "../lib.ts";

// How the add-computer dialog behaves and looks, checked in the dark theme where the faults showed.

const dialog = (page: Page) => page.getByRole("dialog");

/** Opens the dialog with a pairing link on the clipboard, which goes straight to the confirm step. */
async function open_confirm({ context, page, app, sim }: Ctx): Promise<void> {
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app });
  await page.goto(app + "/");
  await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
  const { link } = await sim.control("link");
  await page.evaluate((t) => navigator.clipboard.writeText(t), link);
  await page.getByRole("main").getByRole("button", { name: "Add a computer" }).click();
  await dialog(page).getByRole("heading", { name: "Pair with this computer?", exact: true }).waitFor();
}

export const dialog_polish_tests: PageTest[] = [
  {
    name: "Escape while renaming in the confirm step ends the rename and keeps the dialog",
    async run(ctx) {
      const { page } = ctx;
      await open_confirm(ctx);
      await dialog(page).getByRole("button", { name: "Rename" }).click();
      const field = dialog(page).getByRole("textbox", { name: "Computer name" });
      await field.fill("studio");
      await page.keyboard.press("Escape");
      await field.waitFor({ state: "detached" });
      expect_true(await dialog(page).isVisible(), "the dialog still open");
      expect_equal(await dialog(page).getByTestId("computer-name").textContent(), "127.0.0.1", "name back to before the rename");
      // Outside the rename, Escape closes the dialog as before.
      await page.keyboard.press("Escape");
      await dialog(page).waitFor({ state: "detached" });
    },
  },
];
