import { expect_equal, press_held, type PageTest } from "../lib.ts";

// The page tests' press on a held control must really reach it with the keys, however it treats the
// pointer and the focus: a control that only reads as held but still acts is then caught.

// Counts the keys that reached the control, and the changes it made.
const COUNT = `<script>window.keys = 0; window.changed = 0;</script>`;
const KEYS = `onkeydown="window.keys++"`;

const CASES: { what: string; html: string; outcome: { refused: string | null; keys: number; changed: number } }[] = [
  {
    what: "an aria-disabled button gets the click, then Enter and Space",
    html: `<button aria-disabled="true" ${KEYS}>Save</button>`,
    outcome: { refused: null, keys: 2, changed: 0 },
  },
  {
    what: "an aria-disabled button that lets the pointer through still gets Enter and Space",
    html: `<div><button aria-disabled="true" style="pointer-events: none" ${KEYS}>Save</button></div>`,
    outcome: { refused: null, keys: 2, changed: 0 },
  },
  {
    what: "an aria-disabled button that takes no focus on mousedown still gets Enter and Space",
    html: `<button aria-disabled="true" onmousedown="event.preventDefault()" ${KEYS}>Save</button>`,
    outcome: { refused: null, keys: 2, changed: 0 },
  },
  {
    what: "an option list held by its own handlers gets the keys and neither opens nor changes",
    html: `<select aria-disabled="true" onmousedown="event.preventDefault()"
      onkeydown="window.keys++; if (event.key !== 'Tab') event.preventDefault()"
      onchange="window.changed++"><option>one</option><option>two</option></select>`,
    outcome: { refused: null, keys: 2, changed: 0 },
  },
  {
    what: "a disabled button is found held and gets no key",
    html: `<div><button disabled style="pointer-events: none" ${KEYS}>Save</button></div>`,
    outcome: { refused: null, keys: 0, changed: 0 },
  },
  {
    what: "a button that is not held is refused",
    html: `<button ${KEYS}>Save</button>`,
    outcome: { refused: "expected Save to be held", keys: 0, changed: 0 },
  },
];

export const held_press_tests: PageTest[] = CASES.map(({ what, html, outcome }) => ({
  name: `pressing a held control: ${what}`,
  async run({ page }) {
    await page.setContent(`${COUNT}<p>Settings</p>${html}`);
    const control = page.locator("button, select");
    let refused: string | null = null;
    try {
      await press_held(page, control, "Save");
    } catch (error) {
      refused = error instanceof Error ? error.message : String(error);
    }
    const reached = await page.evaluate(() => ({ keys: (window as any).keys as number, changed: (window as any).changed as number }));
    expect_equal({ refused, ...reached }, outcome, "the press");
  },
}));
