import type { Page } from "playwright-core";
import { expect_equal, expect_true, seed_app_state, type Ctx, type PageTest } from "../lib.ts";

// How the add-computer dialog behaves and looks, checked in the dark theme where the faults showed.

const dialog = (page: Page) => page.getByRole("dialog");

/** WCAG contrast ratio of two computed colours ("rgb(…)" or "rgba(…)", alpha ignored). */
function contrast(a: string, b: string): number {
  const lum = (c: string) => {
    const [r, g, bl] = c.match(/[\d.]+/g)!.slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const background = (page: Page, selector: string) =>
  page.locator(selector).first().evaluate((e) => getComputedStyle(e).backgroundColor);

/** A computer that needs pairing and has two addresses, so its row shows the route chip too. */
async function seed_dark_needing_pairing(page: Page, name: string, url: string): Promise<void> {
  await seed_app_state(page, {
    theme: "dark",
    machines: [
      {
        id: "lab",
        name,
        serverId: "srv",
        route: "lan",
        addresses: [
          { id: "lab", url, needsPairing: true },
          { id: "lan", url: "http://studio.tail0a1b2c.ts.net:7777", needsPairing: true },
        ],
      },
    ],
    activeMachineId: "lab",
  });
}

/** Opens the dialog with a pairing link on the clipboard, which goes straight to the confirm step. */
async function open_confirm({ context, page, app, sim }: Ctx, dark = false): Promise<void> {
  if (dark) await seed_app_state(page, { theme: "dark" });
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
  {
    name: "dark theme: check box, secondary buttons and the accent focus ring stand out from what they sit on",
    async run(ctx) {
      const { page } = ctx;
      await seed_app_state(page, { theme: "dark" });
      await page.goto(ctx.app + "/");
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      // The accent button's focus ring: opaque and set off from the button.
      for (let i = 0; i < 10 && (await page.evaluate(() => document.activeElement?.textContent)) !== "Add a computer"; i++) {
        await page.keyboard.press("Tab");
      }
      const ring = await page.evaluate(() => {
        const e = document.activeElement!;
        const s = getComputedStyle(e);
        return { name: e.textContent, color: s.outlineColor, offset: parseFloat(s.outlineOffset), button: s.backgroundColor };
      });
      expect_equal(ring.name, "Add a computer", "first focus");
      expect_true(!ring.color.startsWith("rgba"), `an opaque ring, got ${ring.color}`);
      expect_true(ring.offset >= 2, "ring set off from the button");
      // The check box follows the theme: a box in the page's colours, accent when checked.
      const box = await page.evaluate(() => {
        const input = document.createElement("input");
        input.type = "checkbox";
        document.body.append(input);
        const s = getComputedStyle(input);
        const off = { appearance: s.appearance, border: s.borderTopColor, background: s.backgroundColor };
        input.checked = true;
        const on = getComputedStyle(input).backgroundColor;
        input.remove();
        return { ...off, on, accent: getComputedStyle(document.documentElement).getPropertyValue("--accent") };
      });
      expect_equal([box.appearance, box.background, box.on], ["none", "rgb(11, 12, 15)", "rgb(139, 133, 255)"], "check box");
      // "Copy" in the dialog is raised above the dialog's surface, not darker than it.
      await page.getByRole("main").getByRole("button", { name: "Add a computer" }).click();
      const copy = await dialog(page).getByRole("button", { name: "Copy", exact: true }).evaluate((e) => getComputedStyle(e).backgroundColor);
      const surface = await dialog(page).evaluate((e) => getComputedStyle(e).backgroundColor);
      const lighter = (a: string, b: string) => a.match(/\d+/g)!.slice(0, 3).reduce((n, v, i) => n + Number(v) - Number(b.match(/\d+/g)![i]), 0) > 0;
      expect_true(lighter(copy, surface), `"Copy" (${copy}) lighter than the dialog (${surface})`);
      expect_true(contrast(await background(page, '[role="dialog"] code'), surface) >= 1.15, "the qeld link chip shows on the dialog");
    },
  },
  {
    name: "dark theme: the needs-pairing card shows its qeld link chip and the sidebar keeps a short name whole",
    async run({ page, app, sim }) {
      await seed_dark_needing_pairing(page, "qeld-sim", sim.url);
      await page.goto(app + "/");
      await page.getByRole("heading", { name: "qeld-sim needs pairing" }).waitFor();
      const card = await page.getByRole("heading", { name: "qeld-sim needs pairing" }).evaluate((e) => getComputedStyle(e.parentElement!).backgroundColor);
      const chip = await background(page, "main code");
      expect_true(contrast(chip, card) >= 1.15, `the chip (${chip}) shows on the card (${card})`);
      const row = page.locator('[data-computer="lab"]');
      await row.getByRole("button", { name: /^Route to qeld-sim/ }).waitFor();
      await row.getByText("Needs pairing", { exact: true }).waitFor();
      const name = await row.getByText("qeld-sim", { exact: true }).evaluate((e) => ({ shown: e.clientWidth, needed: e.scrollWidth }));
      expect_true(name.needed <= name.shown, `the name whole (needs ${name.needed} px, has ${name.shown})`);
    },
  },
  {
    name: "the dialog keeps its place as its content changes height, and its title is announced once",
    async run(ctx) {
      const { page, context, app, sim } = ctx;
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app });
      await page.goto(app + "/");
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      // The worker's browser shares one clipboard: a link left there would skip the link step.
      await page.evaluate(() => navigator.clipboard.writeText(""));
      await page.getByRole("main").getByRole("button", { name: "Add a computer" }).click();
      await dialog(page).getByRole("heading", { name: "Add a computer" }).waitFor();
      const top = () => dialog(page).evaluate((e) => e.getBoundingClientRect().top);
      const height = () => dialog(page).evaluate((e) => e.getBoundingClientRect().height);
      const [top1, height1] = [await top(), await height()];
      await dialog(page).getByRole("button", { name: "Other addresses" }).click();
      await dialog(page).getByText("picks the local network").waitFor();
      expect_true((await height()) - height1 > 20, "the dialog grew");
      expect_equal(await top(), top1, "the dialog's top after it grew");
      const { link } = await sim.control("link");
      await page.evaluate((t) => navigator.clipboard.writeText(t), link);
      await dialog(page).getByRole("button", { name: "Paste" }).click();
      await dialog(page).getByRole("heading", { name: "Pair with this computer?" }).waitFor();
      expect_equal(await top(), top1, "the dialog's top on the next step");
      // Without a description nothing but the title speaks for the dialog.
      const described = await dialog(page).evaluate((e) => {
        const ids = (e.getAttribute("aria-describedby") ?? "").split(/\s+/).filter(Boolean);
        return ids.map((id) => document.getElementById(id)?.textContent ?? "").join(" ");
      });
      expect_true(!described.includes("Pair with this computer?"), `the title is not also the description (${described})`);
    },
  },
];
