import type { Locator, Page } from "playwright-core";
import { eventually, expect_equal, expect_true, strongest_contrast, type Ctx, type PageTest } from "../lib.ts";
import { daemon, open_app, pair, toasts } from "./sidebar.ts";

// What marks the current row, the selected card and the keyboard focus must show against what
// lies around it, in both themes: a non-text indicator needs a contrast of at least 3:1.

const THEMES = ["dark", "light"] as const;
const ENOUGH = 3;

const palette = (page: Page) => page.getByRole("dialog", { name: "Search or ask an agent" });
const cards = (page: Page) => page.locator("[data-waiting]");

/** Presses Tab until `target` has the focus, as a keyboard user gets there. */
async function tab_to(page: Page, target: Locator, what: string): Promise<void> {
  const on = () => target.evaluate((el) => el === document.activeElement);
  for (let i = 0; i < 40 && !(await on()); i++) await page.keyboard.press("Tab");
  expect_true(await on(), `${what} reached with Tab`);
}

/** Paired, with `n` conversations waiting for an approval. */
async function waiting(ctx: Ctx, n: number): Promise<Page> {
  const page = await open_app(ctx);
  await ctx.sim.control("agent", "PUT", { stepMs: 20 });
  for (let i = 0; i < n; i++) await daemon(ctx.sim, "POST", "/tasks", { prompt: `Delete build folder ${i + 1}, ask for approval` });
  await eventually(async () => {
    const { sessions } = await ctx.sim.control("conversations", "GET");
    expect_equal(sessions.filter((s: any) => s.waiting).length, n, "waiting conversations");
  }, "the turns wait");
  await pair(page, ctx.sim);
  return page;
}

async function open_needs_you(page: Page, n: number): Promise<void> {
  await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /^Needs you/ }).click();
  await eventually(async () => expect_equal(await cards(page).getByRole("button", { name: "Approve" }).count(), n, "cards with Approve"), "the cards load");
}

/**
 * A button pressed from the keyboard whose work fails: once the work has ended, the focus is still
 * on it, still a keyboard focus, and its ring shows.
 */
async function keeps_its_ring(page: Page, button: Locator, what: string, ended: () => Promise<void>): Promise<void> {
  await tab_to(page, button, what);
  await page.keyboard.press("Enter");
  await ended();
  await eventually(async () => {
    const state = await button.evaluate((el) => ({ disabled: (el as HTMLButtonElement).disabled, held: el.getAttribute("aria-disabled") }));
    expect_equal(state, { disabled: false, held: null }, `${what} available again`);
  }, `${what}'s work ended`);
  // The ring's colour eases in when the key press makes the focus visible, and a pairing turned
  // down at once ends sooner than that: it is read once it has settled.
  await button.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
  const focus = await button.evaluate((el) => {
    const s = getComputedStyle(el);
    return {
      focused: el === document.activeElement,
      visible: el.matches(":focus-visible"),
      outline: s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2,
      opacity: s.opacity,
    };
  });
  expect_equal(focus, { focused: true, visible: true, outline: true, opacity: "1" }, `${what}'s focus after its work failed`);
  const ring = await strongest_contrast(button, ["outline"]);
  expect_true(ring >= ENOUGH, `${what}'s ring to stand out (${ring.toFixed(2)}:1)`);
}

export const indicator_tests: PageTest[] = [
  {
    name: "palette: the highlighted row stands out from the list by at least 3:1 in both themes",
    async run(ctx) {
      const page = await open_app(ctx);
      await ctx.sim.control("seed", "POST", { turns: 1, title: "Plan the release" });
      await pair(page, ctx.sim);
      await page.keyboard.press("Control+KeyK");
      await palette(page).getByRole("option", { name: /Plan the release/ }).waitFor();
      await page.keyboard.press("ArrowDown");
      const highlighted = palette(page).locator('[role="option"][aria-selected="true"]');
      expect_equal(await highlighted.count(), 1, "one highlighted row");
      for (const theme of THEMES) {
        await page.emulateMedia({ colorScheme: theme });
        await eventually(async () => expect_equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), theme === "dark", "theme"), theme);
        const ratio = await strongest_contrast(highlighted, ["background", "shadow"]);
        expect_true(ratio >= ENOUGH, `${theme}: the highlighted row to stand out from the list (${ratio.toFixed(2)}:1)`);
        // The other rows stay unmarked: the mark singles one out.
        const plain = palette(page).locator('[role="option"][aria-selected="false"]').first();
        const other = await strongest_contrast(plain, ["background", "shadow"]);
        expect_true(other < 1.1, `${theme}: a row not highlighted unmarked (${other.toFixed(2)}:1)`);
      }
    },
  },
  {
    name: "Needs you: the selected card's ring stands out from the page by at least 3:1 in both themes",
    async run(ctx) {
      const page = await waiting(ctx, 2);
      await open_needs_you(page, 2);
      await page.keyboard.press("j");
      const selected = page.locator("[data-waiting][data-selected]");
      await eventually(async () => expect_equal(await cards(page).nth(1).getAttribute("data-selected"), "true", "second card selected"), "J selects");
      for (const theme of THEMES) {
        await page.emulateMedia({ colorScheme: theme });
        await eventually(async () => expect_equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), theme === "dark", "theme"), theme);
        const ratio = await strongest_contrast(selected, ["shadow"]);
        expect_true(ratio >= ENOUGH, `${theme}: the selected card's ring to stand out from the page (${ratio.toFixed(2)}:1)`);
        const other = await strongest_contrast(cards(page).nth(0), ["shadow"]);
        expect_true(other < 1.1, `${theme}: the other card not ringed (${other.toFixed(2)}:1)`);
      }
    },
  },
  {
    name: "Needs you: Approve pressed from the keyboard while the computer cannot be reached keeps the focus and its ring",
    async run(ctx) {
      const page = await waiting(ctx, 1);
      await page.emulateMedia({ colorScheme: "dark" });
      await open_needs_you(page, 1);
      // The answer never reaches the computer, as when it has gone offline.
      let refused = 0;
      await page.route(
        (url) => url.origin === ctx.sim.url && url.pathname.endsWith("/answer"),
        (route) => {
          refused += 1;
          return route.abort("connectionrefused");
        },
      );
      const approve = cards(page).getByRole("button", { name: "Approve" });
      await keeps_its_ring(page, approve, "Approve", async () => {
        await toasts(page).and(page.locator('[data-type="error"]')).waitFor();
        expect_equal(refused, 1, "answers sent");
      });
      const { questions } = await ctx.sim.control("conversations", "GET");
      expect_equal(questions[0].status, "pending", "nothing answered");
    },
  },
  {
    name: "pairing: Pair pressed from the keyboard keeps the focus and its ring once the pairing has failed",
    async run(ctx) {
      const { page, sim } = ctx;
      await open_app(ctx);
      // An invite already used: the computer turns the pairing down.
      const { link } = await sim.control("link");
      const invite = new URLSearchParams(new URL(link).hash.slice(1)).get("invite");
      await fetch(`${sim.url}/pair`, { method: "POST", body: JSON.stringify({ invite, name: "other" }) });
      await page.evaluate((t) => navigator.clipboard.writeText(t), link);
      await page.getByRole("main").getByRole("button", { name: "Add a computer" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("heading", { name: "Pair with this computer?", exact: true }).waitFor();
      await keeps_its_ring(page, dialog.getByRole("button", { name: "Pair", exact: true }), "Pair", () =>
        dialog.getByRole("alert").filter({ hasText: "This pairing link is invalid" }).waitFor(),
      );
    },
  },
];
