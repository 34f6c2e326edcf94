// A chat asked for from outside the composer (the palette's "Ask" entry): kept until the
// conversation store of that computer is ready to send it.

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
  sessionId: string | null;
  submitting: boolean;
  submit(prompt: string, options: { runner?: string }): Promise<boolean>;
}

/** Sends the pending chat when the store is bound to its computer with a new chat open. */
export function try_send_pending(store: ChatTarget | null): void {
  const chat = pending;
  if (!chat || !store || store.machineId !== chat.machineId) return;
  if (!store.ready || store.sessionId !== null || store.submitting) return;
  pending = null;
  void store.submit(chat.prompt, chat.runner ? { runner: chat.runner } : {});
}
