import { describe, expect, it } from "vitest";
import { Store } from "../stores/store";
import { ComposerText, follow_delivered } from "./text-store";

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

describe("follow_delivered", () => {
  type Step = { type: string } | { deliver: string; count: number } | "signal";

  /** A store whose delivered message the test sets, and that signals after each change. */
  function delivering(initial: { prompt: string; count: number } | null = null) {
    const source = new (class extends Store<null> {
      delivered = initial;
      set(next: { prompt: string; count: number }) {
        this.delivered = next;
        this.notify();
      }
      signal() {
        this.notify();
      }
    })(null);
    return source;
  }

  const PROMPT = "Fix the build";
  it.each([
    { label: "a draft still holding the prompt goes", steps: [{ type: PROMPT }, { deliver: PROMPT, count: 1 }] as Step[], after: "" },
    { label: "so does one with spaces around it", steps: [{ type: `  ${PROMPT}\n` }, { deliver: PROMPT, count: 1 }] as Step[], after: "" },
    { label: "a draft changed meanwhile stays", steps: [{ type: `${PROMPT} and the tests` }, { deliver: PROMPT, count: 1 }] as Step[], after: `${PROMPT} and the tests` },
    { label: "another prompt delivered: draft stays", steps: [{ type: PROMPT }, { deliver: "Something else", count: 1 }] as Step[], after: PROMPT },
    {
      label: "one count signalled twice clears once",
      steps: [{ type: PROMPT }, { deliver: PROMPT, count: 1 }, { type: PROMPT }, "signal", { deliver: PROMPT, count: 1 }] as Step[],
      after: PROMPT,
    },
    {
      label: "the next count clears it again",
      steps: [{ type: PROMPT }, { deliver: PROMPT, count: 1 }, { type: PROMPT }, { deliver: PROMPT, count: 2 }] as Step[],
      after: "",
    },
    { label: "nothing delivered: the draft stays", steps: [{ type: PROMPT }, "signal"] as Step[], after: PROMPT },
    // A prompt asked for from the palette waits after the message not confirmed yet: once that
    // message has arrived, only the asked prompt stays, so Send would not send the message twice.
    { label: "a draft that goes on after a blank line keeps only what follows", steps: [{ type: `${PROMPT}\n\ncheck the disk` }, { deliver: PROMPT, count: 1 }] as Step[], after: "check the disk" },
    { label: "so does one with spaces around the message", steps: [{ type: `  ${PROMPT} \n\ncheck the disk\n` }, { deliver: PROMPT, count: 1 }] as Step[], after: "check the disk\n" },
    { label: "a draft that only begins like the prompt stays", steps: [{ type: `${PROMPT}s\n\ncheck the disk` }, { deliver: PROMPT, count: 1 }] as Step[], after: `${PROMPT}s\n\ncheck the disk` },
    // The other order: a prompt asked for from the palette is put after what the new chat held,
    // and its own send got no answer; once it has arrived, what was there before it stays.
    { label: "a draft whose message follows it after a blank line keeps only what came before", steps: [{ type: `rename the photos\n\n${PROMPT}` }, { deliver: PROMPT, count: 1 }] as Step[], after: "rename the photos" },
    { label: "so does one with spaces around the message", steps: [{ type: `rename the photos \n \n ${PROMPT}  \n` }, { deliver: PROMPT, count: 1 }] as Step[], after: "rename the photos" },
    { label: "a draft that only ends like the prompt stays", steps: [{ type: `rename the photos\n\nPlease ${PROMPT}` }, { deliver: PROMPT, count: 1 }] as Step[], after: `rename the photos\n\nPlease ${PROMPT}` },
    { label: "a draft that ends with the prompt on the same paragraph stays", steps: [{ type: `rename the photos\n${PROMPT}` }, { deliver: PROMPT, count: 1 }] as Step[], after: `rename the photos\n${PROMPT}` },
  ])("$label", ({ steps, after }) => {
    const text = new ComposerText();
    const source = delivering();
    follow_delivered(source, source.subscribe, text);
    for (const step of steps) {
      if (step === "signal") source.signal();
      else if ("type" in step) text.setText(step.type);
      else source.set({ prompt: step.deliver, count: step.count });
    }
    expect(text.state.text).toBe(after);
  });

  it("leaves the draft for a delivery that came before it began to follow, and stops when told", () => {
    const text = new ComposerText();
    const source = delivering({ prompt: PROMPT, count: 3 });
    text.setText(PROMPT);
    const stop = follow_delivered(source, source.subscribe, text);
    source.signal();
    expect(text.state.text).toBe(PROMPT);
    stop();
    source.set({ prompt: PROMPT, count: 4 });
    expect(text.state.text).toBe(PROMPT);
  });
});
