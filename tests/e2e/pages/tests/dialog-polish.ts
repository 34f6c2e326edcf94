import type { Locator, Page } from "playwright-core";
import { eventually, expect_equal, expect_true, seed_app_state, as_desktop_app, type Ctx, type PageTest } from "../lib.ts";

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

/** How far a dialog's top and bottom gaps to the window's edges differ; 0 when it is centred. */
const off_centre = (page: Page) =>
  dialog(page).evaluate((e) => {
    const r = e.getBoundingClientRect();
    return Math.abs(r.top - (window.innerHeight - r.bottom));
  });

/** A desktop shell double whose local daemon is supported, installed and stopped. */
async function with_local_daemon(page: Page, token: string): Promise<void> {
  await as_desktop_app(
    page,
    token,
    `local_status: () => ({ supported: true, running: false, binary: "/opt/qeld", configured: true, home: "/home/ann/", health: null }),`,
  );
}


/** What has the keyboard focus: a control's accessible name or text, or "the page". */
const focus_name = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return "the page";
    return e.getAttribute("aria-label") ?? e.textContent?.trim() ?? e.tagName;
  });
const has_focus = (control: Locator) => control.evaluate((e) => e === document.activeElement);

const sidebar = (page: Page) => page.getByRole("complementary", { name: "Sidebar" });
const settings_button = (page: Page) => sidebar(page).getByRole("button", { name: /^Settings/ });
const search_button = (page: Page) => sidebar(page).getByRole("button", { name: /^Search or ask an agent/ });

interface ReturnCase {
  name: string;
  /** Opens the dialog (with the keyboard unless the case says otherwise) and waits for it. */
  open: (page: Page) => Promise<void>;
  /** Closes it. */
  close: (page: Page) => Promise<void>;
  /** Where the focus is expected once the dialog has gone: a control, or none for the page. */
  back: ((page: Page) => Locator) | null;
}

const press_on = async (control: Locator) => {
  await control.focus();
  await control.press("Enter");
};
const settings_shown = (page: Page) => dialog(page).getByRole("heading", { name: "Settings" }).waitFor();
const add_shown = (page: Page) => dialog(page).getByRole("heading", { name: "Add a computer" }).waitFor();
const escape = (page: Page) => page.keyboard.press("Escape");

const RETURN_CASES: ReturnCase[] = [
  {
    name: "Settings opened by the welcome view's \"What is Qel?\", closed by Escape",
    open: async (page) => {
      await press_on(page.getByRole("main").getByRole("button", { name: "What is Qel?" }));
      await settings_shown(page);
    },
    close: escape,
    back: (page) => page.getByRole("main").getByRole("button", { name: "What is Qel?" }),
  },
  {
    name: "Add a computer opened by the sidebar's \"+\", closed by Escape",
    open: async (page) => {
      await press_on(page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }));
      await add_shown(page);
    },
    close: escape,
    back: (page) => page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }),
  },
  {
    name: "Settings opened and closed by its close cross with the mouse",
    open: async (page) => {
      await settings_button(page).click();
      await settings_shown(page);
    },
    close: (page) => dialog(page).getByRole("button", { name: "Close" }).click(),
    back: settings_button,
  },
  {
    name: "Add a computer opened from the settings' navigation, which it replaces, closed by Escape",
    open: async (page) => {
      await press_on(settings_button(page));
      await settings_shown(page);
      await press_on(dialog(page).getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Add a computer" }));
      await add_shown(page);
    },
    close: escape,
    back: settings_button,
  },
  {
    name: "Settings opened by Ctrl+, from a focused control",
    open: async (page) => {
      await search_button(page).focus();
      await page.keyboard.press("Control+Comma");
      await settings_shown(page);
    },
    close: escape,
    back: search_button,
  },
  {
    name: "the search palette opened by Ctrl+K from a focused control",
    open: async (page) => {
      await settings_button(page).focus();
      await page.keyboard.press("Control+k");
      await dialog(page).getByRole("combobox").or(dialog(page).getByRole("textbox")).first().waitFor();
    },
    close: escape,
    back: settings_button,
  },
  {
    name: "Settings opened by Ctrl+, after the focus was put down on the page",
    open: async (page) => {
      await search_button(page).focus();
      await search_button(page).evaluate((e) => (e as HTMLElement).blur());
      await page.keyboard.press("Control+Comma");
      await settings_shown(page);
    },
    close: escape,
    back: null,
  },
];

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
  {
    name: "dialogs open centred in the window and centre again when the window is resized",
    async run({ page, context, app }) {
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app });
      await page.setViewportSize({ width: 1280, height: 720 });
      await page.goto(app + "/");
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      await page.evaluate(() => navigator.clipboard.writeText(""));
      await page.getByRole("main").getByRole("button", { name: "Add a computer" }).click();
      await dialog(page).getByRole("heading", { name: "Add a computer" }).waitFor();
      expect_true((await off_centre(page)) <= 1, `centred at opening (off by ${await off_centre(page)} px)`);
      await page.setViewportSize({ width: 1280, height: 1000 });
      await eventually(async () => expect_true((await off_centre(page)) <= 1, `centred in the taller window (off by ${await off_centre(page)} px)`), "centred after the resize");
      // In a window that just fits it, a dialog that grows moves up rather than running past the
      // window's bottom (its height is capped at 90% of the window's).
      const height = await dialog(page).evaluate((e) => e.getBoundingClientRect().height);
      const short = Math.ceil(height / 0.9) + 10;
      await page.setViewportSize({ width: 1280, height: short });
      await eventually(async () => expect_true((await off_centre(page)) <= 1, `centred in the short window (off by ${await off_centre(page)} px)`), "centred in the short window");
      await dialog(page).getByRole("button", { name: "Other addresses" }).click();
      await dialog(page).getByText("picks the local network").waitFor();
      await eventually(async () => {
        const gap = await dialog(page).evaluate((e) => window.innerHeight - e.getBoundingClientRect().bottom);
        expect_true(gap >= 0.05 * short - 1, `room left below the grown dialog (${gap} px)`);
      }, "the grown dialog inside the window");
    },
  },
  {
    name: "Cancel in the add-computer dialog's local step closes the dialog, however the step was reached",
    async run({ page, app, sim }) {
      await with_local_daemon(page, sim.token);
      await page.goto(app + "/");
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      const main = page.getByRole("main");
      const local_step = dialog(page).getByRole("heading", { name: "Start with this computer" });
      const cancel = dialog(page).getByRole("button", { name: "Cancel", exact: true });

      // Straight to the local step from the welcome view.
      await main.getByRole("button", { name: "Start with this computer" }).click();
      await local_step.waitFor();
      await cancel.click();
      await dialog(page).waitFor({ state: "detached" });

      // Through the link step's "This computer".
      await main.getByRole("button", { name: "Add another computer" }).click();
      await dialog(page).getByRole("button", { name: /^This computer/ }).click();
      await local_step.waitFor();
      await cancel.click();
      await dialog(page).waitFor({ state: "detached" });
    },
  },
];

const focus_return_tests: PageTest[] = RETURN_CASES.map((c) => ({
  name: `focus returns when a dialog closes: ${c.name}`,
  async run({ page, context, app }) {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app });
    await page.goto(app + "/");
    await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
    // The worker's browser shares one clipboard: a link left there would skip the link step.
    await page.evaluate(() => navigator.clipboard.writeText(""));
    await c.open(page);
    expect_true(await dialog(page).evaluate((d) => d.contains(document.activeElement)), "the focus in the open dialog");
    await c.close(page);
    await dialog(page).waitFor({ state: "detached" });
    if (c.back) {
      const back = c.back(page);
      await eventually(async () => expect_true(await has_focus(back), `focus on the opener, not on ${await focus_name(page)}`), "the focus back");
    } else {
      // Nothing to go back to: the focus is left on the page, not put on a control used earlier.
      // Radix returns the focus a moment after the dialog has gone; a frame later it has.
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)).then(() => new Promise((r) => requestAnimationFrame(r))));
      expect_equal(await focus_name(page), "the page", "the focus");
    }
  },
}));

dialog_polish_tests.push(...focus_return_tests);
