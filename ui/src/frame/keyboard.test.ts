import { describe, expect, it } from "vitest";
import { key_action, type KeyContext } from "./keyboard";
import { shortcut_label, mod_label } from "./shortcut";

const ctx = (over: Partial<KeyContext> = {}): KeyContext => ({
  fullscreen: false,
  paletteOpen: false,
  activeMachineId: "m",
  conversations: ["s1", "s2", "s3"],
  ...over,
});
const press = (key: string, mods: { meta?: boolean; ctrl?: boolean; shift?: boolean } = {}) => ({
  key,
  metaKey: !!mods.meta,
  ctrlKey: !!mods.ctrl,
  shiftKey: !!mods.shift,
});

describe("key_action", () => {
  it.each([
    { label: "Escape in full screen", p: press("Escape"), c: ctx({ fullscreen: true }), kind: "leave-fullscreen" },
    { label: "Escape otherwise", p: press("Escape"), c: ctx(), kind: null },
    { label: "Ctrl+K", p: press("k", { ctrl: true }), c: ctx(), kind: "toggle-palette" },
    { label: "Cmd+K", p: press("K", { meta: true }), c: ctx(), kind: "toggle-palette" },
    { label: "K alone", p: press("k"), c: ctx(), kind: null },
    { label: "Mod+N with a computer", p: press("n", { ctrl: true }), c: ctx(), kind: "new-chat" },
    { label: "Mod+N without one", p: press("n", { ctrl: true }), c: ctx({ activeMachineId: null }), kind: null },
    { label: "Mod+B", p: press("b", { ctrl: true }), c: ctx(), kind: "toggle-sidebar" },
    { label: "Mod+Shift+B", p: press("B", { meta: true, shift: true }), c: ctx(), kind: "toggle-preview" },
    { label: "Mod+,", p: press(",", { ctrl: true }), c: ctx(), kind: "open-settings" },
    { label: "Mod+2", p: press("2", { ctrl: true }), c: ctx(), kind: "show-conversation" },
    { label: "Mod+5 past the list", p: press("5", { ctrl: true }), c: ctx(), kind: null },
    { label: "Mod+1 with the palette open", p: press("1", { ctrl: true }), c: ctx({ paletteOpen: true }), kind: null },
    { label: "Mod+0", p: press("0", { ctrl: true }), c: ctx(), kind: null },
  ])("$label", ({ p, c, kind }) => {
    expect(key_action(p, c)?.kind ?? null).toBe(kind);
  });

  it("names the n-th conversation of the selected computer", () => {
    expect(key_action(press("2", { meta: true }), ctx())).toEqual({ kind: "show-conversation", machineId: "m", sessionId: "s2" });
  });
});

describe("shortcut_label", () => {
  it.each([
    { key: "B", shift: false, mac: true, text: "⌘B" },
    { key: "B", shift: true, mac: true, text: "⇧⌘B" },
    { key: "B", shift: false, mac: false, text: "Ctrl+B" },
    { key: "B", shift: true, mac: false, text: "Ctrl+Shift+B" },
  ])("$text", ({ key, shift, mac, text }) => {
    expect(shortcut_label(key, shift, mac)).toBe(text);
  });

  it("names the modifier alone", () => {
    expect(mod_label(true)).toBe("⌘");
    expect(mod_label(false)).toBe("Ctrl");
  });
});
