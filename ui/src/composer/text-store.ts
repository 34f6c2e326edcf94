import { Store } from "../stores/store";

export interface ComposerTextState {
  text: string;
  /** Each increase puts the focus into the composer. */
  focusTick: number;
}

/** The draft of the composer: one for the app, kept across conversations, never persisted. */
export class ComposerText extends Store<ComposerTextState> {
  constructor() {
    super({ text: "", focusTick: 0 });
  }

  setText(text: string): void {
    if (text === this.current.text) return;
    this.replace({ ...this.current, text });
  }

  fill(text: string): void {
    this.replace({ text, focusTick: this.current.focusTick + 1 });
  }

  focus(): void {
    this.replace({ ...this.current, focusTick: this.current.focusTick + 1 });
  }

  /** Clears the draft only when it still holds what was sent, so text typed meanwhile stays. */
  clearIf(sent: string): void {
    if (this.current.text.trim() === sent) this.setText("");
  }

  /**
   * A message sent earlier reached the daemon after all: the draft lets it go as `clearIf` does,
   * and a draft that goes on after it with a blank line (a prompt asked for from the palette
   * while the message was not confirmed waits there so) keeps only what follows, so that Send
   * does not send the message a second time. The same holds the other way round: a prompt asked
   * for from the palette is put after what the new chat held, and when its own send got no
   * answer, its arrival leaves only what was there before it.
   */
  takeDelivered(sent: string): void {
    const text = this.current.text;
    const message = sent.trim();
    if (text.trim() === message) return this.setText("");
    if (message === "") return;
    const lead = text.trimStart();
    if (lead.startsWith(message)) {
      const rest = /^[ \t]*\n[ \t]*\n\s*/.exec(lead.slice(message.length));
      if (rest) return this.setText(lead.slice(message.length + rest[0].length));
    }
    const tail = text.trimEnd();
    if (!tail.endsWith(message)) return;
    const before = tail.slice(0, tail.length - message.length);
    if (/\n[ \t]*\n[ \t]*$/.test(before)) this.setText(before.trimEnd());
  }
}

export const composer_text = new ComposerText();

/**
 * A message whose send got no answer turned out to have reached the daemon: its draft goes, as
 * after a send that was answered, unless something else was typed meanwhile.
 */
export function follow_delivered(
  store: { readonly delivered: { prompt: string; count: number } | null },
  subscribe: (listener: () => void) => () => void,
  text: ComposerText = composer_text,
): () => void {
  let seen = store.delivered?.count ?? 0;
  return subscribe(() => {
    const delivered = store.delivered;
    if (!delivered || delivered.count === seen) return;
    seen = delivered.count;
    text.takeDelivered(delivered.prompt);
  });
}
