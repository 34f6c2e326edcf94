import { new_chat_blocked, show_new_chat } from "../frame/navigation";
import type { AppStore } from "../stores/app-store";

// A chat asked for from outside the composer (the palette's "Ask" entry): kept until the
// conversation store of that computer is ready to send it, and dropped when no new chat can be
// started for it, so that it is never sent later with a chat the user started for something else.
// One asked for while a message is being sent there starts its own new chat once that send has
// gone, and is dropped with a word to the user when it has not.

export interface PendingChat {
  machineId: string;
  runner: string;
  prompt: string;
  /** Asked for while a message was being sent on that computer: its new chat starts after the send. */
  afterSend?: boolean;
}

/** Tells the user that an asked-for chat was not sent: a title and a line on why. */
export type Tell = (title: string, why: string) => void;

const clip = (text: string) => (text.length > 60 ? `${text.slice(0, 59)}…` : text);
export const not_sent = (prompt: string) => `"${clip(prompt)}" was not sent`;
export const SEND_FAILED = "The message being sent before it did not go through.";
export const LEFT_COMPUTER = "Another computer was selected before it could be sent.";

let pending: PendingChat | null = null;
const listeners = new Set<() => void>();

export function set_pending_chat(next: PendingChat | null): void {
  pending = next;
  for (const listener of [...listeners]) listener();
}

export function pending_chat(): PendingChat | null {
  return pending;
}

export function on_pending_chat(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export interface ChatTarget {
  machineId: string;
  ready: boolean;
  loading: boolean;
  /** Why the computer's conversations could not be read, while it is not ready. */
  error: string;
  sessionId: string | null;
  submitting: boolean;
  submit(prompt: string, options: { runner?: string }): Promise<boolean>;
  newChat(): void;
}

/** Sends the pending chat when the store is bound to its computer with a new chat open. */
export function try_send_pending(store: ChatTarget | null, tell: Tell = () => {}): void {
  const chat = pending;
  if (!chat || !store) return;
  if (chat.afterSend) {
    if (store.machineId !== chat.machineId || !store.ready) {
      pending = null;
      return tell(not_sent(chat.prompt), LEFT_COMPUTER);
    }
    if (store.submitting) return;
    // The failed send's error stays in view: a new chat would clear it.
    if (store.error !== "") {
      pending = null;
      return tell(not_sent(chat.prompt), SEND_FAILED);
    }
    pending = { machineId: chat.machineId, runner: chat.runner, prompt: chat.prompt };
    store.newChat();
  }
  if (store.machineId !== chat.machineId) return;
  // The computer's conversations could not be read: no new chat starts there for it.
  if (!store.ready && !store.loading && store.error !== "") {
    pending = null;
    return;
  }
  if (!store.ready || store.sessionId !== null || store.submitting) return;
  pending = null;
  void store.submit(chat.prompt, chat.runner ? { runner: chat.runner } : {});
}

/** Starts a new conversation with a prompt on a computer, once its store is ready for it. */
export function start_chat_with(app: AppStore, machineId: string, prompt: string, runner: string): void {
  // A message is being sent there: the new chat waits for the send to end.
  const afterSend = new_chat_blocked(app, machineId);
  set_pending_chat({ machineId, prompt, runner, ...(afterSend ? { afterSend } : {}) });
  show_new_chat(app, machineId);
}
