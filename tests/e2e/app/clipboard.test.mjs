// Reading the clipboard's text in the real program while another X client (xclip) owns the
// clipboard, as a user's terminal or browser would after "Copy".
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startApp, pageReady, invoke, freshHome } from "./lib/harness.mjs";
import { holdClipboard, clipboardEmpty } from "./lib/services.mjs";

const MISSING =
  "Could not read the clipboard: The clipboard contents were not available in the requested format or the clipboard is empty.";

let app, home;
before(async () => {
  home = freshHome();
  app = await startApp({ env: home.env });
  await pageReady(app);
  await clipboardEmpty();
});
after(async () => {
  await app?.close();
  home?.remove();
});

const cases = [
  {
    name: "a text with line breaks comes back exactly",
    offer: "first line\nsecond line\r\n\tindented — ünïcödé ✓ 🙂\n\nlast, after a blank line\n",
    expected: { ok: true, value: "first line\nsecond line\r\n\tindented — ünïcödé ✓ 🙂\n\nlast, after a blank line\n" },
  },
  { name: "an empty text answers the empty text", offer: "", expected: { ok: true, value: "" } },
  { name: "a text with an embedded NUL is cut at the NUL", offer: "before\0after the NUL", expected: { ok: true, value: "before" } },
  {
    name: "a clipboard holding only a picture has no text",
    offer: Buffer.from("89504e470d0a1a0a0000000d49484452", "hex"),
    target: "image/png",
    expected: { ok: false, error: MISSING },
  },
  { name: "an empty clipboard (no owner) has no text", offer: null, expected: { ok: false, error: MISSING } },
];

for (const c of cases) {
  test(`clipboard_read_text: ${c.name}`, async () => {
    const held = c.offer === null ? null : await holdClipboard(c.offer, c.target);
    try {
      assert.deepEqual(await invoke(app, "clipboard_read_text", {}), c.expected);
      // Reading leaves the clipboard as it was: a second read gives the same answer.
      assert.deepEqual(await invoke(app, "clipboard_read_text", {}), c.expected);
    } finally {
      await held?.release();
    }
  });
}

test("clipboard_read_text follows the clipboard's current owner", async () => {
  const first = await holdClipboard("one");
  await first.release();
  const second = await holdClipboard("two");
  try {
    assert.deepEqual(await invoke(app, "clipboard_read_text", {}), { ok: true, value: "two" });
  } finally {
    await second.release();
  }
  assert.deepEqual(await invoke(app, "clipboard_read_text", {}), { ok: false, error: MISSING });
});

test("main-thread commands are answered in arrival order while a read waits for a slow owner", async () => {
  const held = await holdClipboard("slow");
  held.pause();
  try {
    const r = await app.run(`async () => {
      const order = [];
      const note = (name) => () => order.push(name);
      // Sent together: the later calls arrive while the read waits for the owner (serving the
      // window's main loop meanwhile).
      const read = window.__QEL__.invoke("clipboard_read_text").then(note("clipboard_read_text"), note("clipboard_read_text"));
      const later = [
        window.__QEL__.invoke("updater_configured").then(note("updater_configured"), note("updater_configured failed")),
        window.__QEL__.invoke("usb_shares").then(note("usb_shares"), note("usb_shares failed")),
      ];
      await Promise.all([read, ...later]);
      return order;
    }`);
    assert.equal(r.ok, true, r.error);
    assert.deepEqual(r.value, ["clipboard_read_text", "updater_configured", "usb_shares"]);
  } finally {
    await held.release();
  }
});
