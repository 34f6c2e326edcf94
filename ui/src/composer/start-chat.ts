import { new_chat_blocked, show_new_chat } from "../frame/navigation";
import type { AppStore } from "../stores/app-store";

// A chat asked for from outside the composer (the palette's "Ask" entry): kept until the
// conversation store of that computer is ready to send it, and dropped when no new chat can be
// started for it, so that it is never sent later with a chat the user started for something else.

export interface PendingChat {
  machineId: string;
  runner: string;
  prompt: string;
}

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
}

/** Sends the pending chat when the store is bound to its computer with a new chat open. */
export function try_send_pending(store: ChatTarget | null): void {
  const chat = pending;
  if (!chat || !store || store.machineId !== chat.machineId) return;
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
  // No new chat can start there now: nothing is kept to be sent with a later one.
  set_pending_chat(new_chat_blocked(app, machineId) ? null : { machineId, prompt, runner });
  show_new_chat(app, machineId);
}
