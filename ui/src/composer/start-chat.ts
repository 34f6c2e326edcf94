import { new_chat_blocked, on_navigation, show_new_chat } from "../frame/navigation";
import { needs_pairing } from "../pairing/addresses";
import type { AppStore } from "../stores/app-store";
import { composer_text, type ComposerText } from "./text-store";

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
  /** The view shown when it was asked for (kept requests only): showing another one drops it. */
  view?: string;
}

/** Tells the user that an asked-for chat was not sent: a title and a line on why. */
export type Tell = (title: string, why: string) => void;

const clip = (text: string) => (text.length > 60 ? `${text.slice(0, 59)}…` : text);
export const not_sent = (prompt: string) => `"${clip(prompt)}" was not sent`;
export const SEND_FAILED = "The message being sent before it did not go through.";
export const LEFT_COMPUTER = "Another computer was selected before it could be sent.";
export const WENT_ELSEWHERE = "Something else was opened before it could be sent.";
export const ASKED_AGAIN = "Another request took its place.";
export const NEEDS_PAIRING = "The computer needs to be paired again.";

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
  /** Whether a message can go now: not while the computer is unreachable or a message is not confirmed. */
  canSend: boolean;
  submit(prompt: string, options: { runner?: string }): Promise<boolean>;
  newChat(): void;
  /** A prompt for the new chat waits in the composer: the store says why it was not sent. */
  heldBack(): void;
}

/**
 * The new chat cannot send the asked prompt now: it waits in the composer for the user to send
 * once the computer is back. Nothing typed there is lost: it stays, with the prompt after it.
 */
function keep_in_composer(store: ChatTarget, prompt: string, text: ComposerText): void {
  put_in_composer(prompt, text);
  store.heldBack();
}

function put_in_composer(prompt: string, text: ComposerText): void {
  const draft = text.state.text;
  text.fill(draft.trim() === "" || draft.trim() === prompt.trim() ? prompt : `${draft.trimEnd()}\n\n${prompt}`);
}

/**
 * Sends the asked prompt from the new chat, shown in its composer while it goes, as a typed one
 * is. Should it fail there (the computer went before Health saw it, say), it stays in the composer
 * beside the failure's words; sent, or the user gone elsewhere meanwhile, the draft they had
 * comes back, unless they typed since.
 */
async function send_asked(store: ChatTarget, chat: PendingChat, text: ComposerText): Promise<void> {
  const draft = text.state.text;
  put_in_composer(chat.prompt, text);
  const shown = text.state.text;
  const sent = await store.submit(chat.prompt, chat.runner ? { runner: chat.runner } : {});
  if (!sent && store.machineId === chat.machineId && store.sessionId === null && store.error !== "") return;
  if (text.state.text === shown) text.setText(draft);
}

/** Sends the pending chat when the store is bound to its computer with a new chat open. */
export function try_send_pending(store: ChatTarget | null, tell: Tell = () => {}, needsPairing = false, text: ComposerText = composer_text): void {
  const chat = pending;
  if (!chat || !store) return;
  if (chat.afterSend) {
    // Checked first: marking the computer also lets go of its conversation store, which would read
    // as another computer selected, and a store still ready would send to a daemon that refuses us.
    if (needsPairing) {
      pending = null;
      return tell(not_sent(chat.prompt), NEEDS_PAIRING);
    }
    if (store.machineId !== chat.machineId) {
      pending = null;
      return tell(not_sent(chat.prompt), LEFT_COMPUTER);
    }
    if (!store.ready) {
      // Its computer is being read again (a change of route, a refused token): wait for it.
      if (store.loading || store.error === "") return;
      pending = null;
      return tell(not_sent(chat.prompt), store.error);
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
  if (!store.canSend) return keep_in_composer(store, chat.prompt, text);
  void send_asked(store, chat, text);
}

let tell_user: Tell = () => {};

function drop_kept(why: string): void {
  const chat = pending;
  if (!chat?.afterSend) return;
  pending = null;
  tell_user(not_sent(chat.prompt), why);
}

/**
 * Acts on a request kept while a message is being sent, from the stores rather than from a view:
 * it starts its new chat when the send ends, whatever is shown, and is dropped with a word when the
 * user goes anywhere else first, since its new chat would then take them out of where they went.
 */
export function watch_kept_chats(app: AppStore, store: ChatTarget, subscribe: (listener: () => void) => () => void, tell: Tell): () => void {
  tell_user = tell;
  const check = () => {
    const chat = pending;
    if (!chat?.afterSend) return;
    if (app.state.activeMachineId !== chat.machineId) return drop_kept(LEFT_COMPUTER);
    const machine = app.machine(chat.machineId);
    if (machine !== undefined && needs_pairing(machine)) return drop_kept(NEEDS_PAIRING);
    if (app.state.view !== chat.view) return drop_kept(WENT_ELSEWHERE);
    try_send_pending(store, tell);
  };
  const off = [subscribe(check), app.subscribe(check), on_pending_chat(check), on_navigation(() => drop_kept(WENT_ELSEWHERE))];
  return () => {
    for (const stop of off) stop();
    tell_user = () => {};
  };
}

/** Starts a new conversation with a prompt on a computer, once its store is ready for it. */
export function start_chat_with(app: AppStore, machineId: string, prompt: string, runner: string): void {
  // A message is being sent there: the new chat waits for the send to end.
  const afterSend = new_chat_blocked(app, machineId);
  // Only one request waits: a second one takes the place of the first.
  drop_kept(ASKED_AGAIN);
  set_pending_chat(null);
  show_new_chat(app, machineId);
  set_pending_chat({ machineId, prompt, runner, ...(afterSend ? { afterSend, view: app.state.view } : {}) });
}
