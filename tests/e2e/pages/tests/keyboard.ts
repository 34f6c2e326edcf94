import { eventually, expect_equal, stored_app_state, type PageTest } from "../lib.ts";

export const keyboard_tests: PageTest[] = [
  {
    name: "Ctrl+B toggles the sidebar, persists it, and unhandled keys keep their default",
    async run({ page, app }) {
      await page.goto(app + "/");
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      // Records, after the app's own handler, whether each press lost its default action.
      await page.evaluate(() => {
        (window as any).prevented = [];
        window.addEventListener("keydown", (e) => {
          if (!["Control", "Shift"].includes(e.key)) (window as any).prevented.push(`${e.key}:${e.defaultPrevented}`);
        });
      });
      const sidebar = page.getByRole("complementary", { name: "Sidebar" });
      const show = page.getByRole("button", { name: "Show sidebar" });
      expect_equal(await sidebar.count(), 1, "sidebar at first start");
      expect_equal(await show.count(), 0, "Show sidebar button while open");

      await page.keyboard.press("Control+b");
      await eventually(async () => expect_equal(await sidebar.count(), 0, "sidebar"), "sidebar closes");
      expect_equal(await show.count(), 1, "Show sidebar button while closed");
      expect_equal((await stored_app_state(page)).state.sidebarOpen, false, "stored sidebarOpen");

      await page.keyboard.press("Control+b");
      await eventually(async () => expect_equal(await sidebar.count(), 1, "sidebar"), "sidebar reopens");

      await page.keyboard.press("Control+b");
      await eventually(async () => expect_equal(await show.count(), 1, "button"), "closed again");
      await show.click();
      await eventually(async () => expect_equal(await sidebar.count(), 1, "sidebar"), "button opens it");

      await page.keyboard.press("Control+5");
      await page.keyboard.press("Control+Shift+B");
      expect_equal(await page.evaluate(() => (window as any).prevented), ["b:true", "b:true", "b:true", "5:false", "B:true"], "default actions");
      expect_equal((await stored_app_state(page)).state.previewOpen, true, "side panel toggled");

      await page.reload();
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      expect_equal(await sidebar.count(), 1, "sidebar after reload");
    },
  },
];
