import { describe, expect, it } from "vitest";
import { ComposerText } from "./text-store";

describe("ComposerText", () => {
  it("fill sets the text and asks for the focus; setText does not", () => {
    const store = new ComposerText();
    let signals = 0;
    store.subscribe(() => signals++);
    store.setText("draft");
    expect(store.state).toEqual({ text: "draft", focusTick: 0 });
    store.setText("draft");
    expect(signals).toBe(1);
    store.fill("Explain the build");
    expect(store.state).toEqual({ text: "Explain the build", focusTick: 1 });
    store.focus();
    expect(store.state).toEqual({ text: "Explain the build", focusTick: 2 });
    expect(signals).toBe(3);
  });

  it.each([
    ["  sent  ", "sent", ""],
    ["sent", "sent", ""],
    ["sent and more", "sent", "sent and more"],
    ["", "sent", ""],
  ])("after sending %j the draft %j becomes %j", (draft, sent, after) => {
    const store = new ComposerText();
    store.setText(draft);
    store.clearIf(sent);
    expect(store.state.text).toBe(after);
  });
});
