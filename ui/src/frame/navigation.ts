import type { AppStore } from "../stores/app-store";

/**
 * What navigation needs from the conversation store of the selected computer. Until that store is
 * attached, no computer counts as bound and navigation goes through selecting the computer.
 */
export interface ConversationTarget {
  boundTo(machineId: string): boolean;
  ready: boolean;
  submitting: boolean;
  sessionId: string | null;
  sessions: readonly { id: string }[];
  open(sessionId: string): void;
  /** Opens the conversation (none: a new chat) once the computer's list has arrived, when that list is loading. */
  openWhenListed(machineId: string, sessionId: string | null): void;
  newChat(): void;
}

let target: ConversationTarget | null = null;
const navigation_listeners = new Set<() => void>();

/** Hears the user go to a conversation or a new chat, before it is shown. */
export function on_navigation(listener: () => void): () => void {
  navigation_listeners.add(listener);
  return () => navigation_listeners.delete(listener);
}

function navigated(): void {
  for (const listener of [...navigation_listeners]) listener();
}

/** The conversation store as navigation sees it: bound to a computer once it has read its list. */
export function conversation_target(store: {
  machineId: string;
  ready: boolean;
  submitting: boolean;
  sessionId: string | null;
  sessions: readonly { id: string }[];
  open(id: string): unknown;
  openWhenListed(machineId: string, id: string | null): void;
  newChat(): void;
}): ConversationTarget {
  return {
    boundTo: (machineId) => store.ready && store.machineId === machineId,
    get ready() {
      return store.ready;
    },
    get submitting() {
      return store.submitting;
    },
    get sessionId() {
      return store.sessionId;
    },
    get sessions() {
      return store.sessions;
    },
    open: (id) => void store.open(id),
    openWhenListed: (machineId, id) => store.openWhenListed(machineId, id),
    newChat: () => store.newChat(),
  };
}

export function attach_conversations(next: ConversationTarget | null): void {
  target = next;
}

export function conversation_ids(): string[] {
  return target ? target.sessions.map((s) => s.id) : [];
}

function bound(app: AppStore, machineId: string): ConversationTarget | null {
  if (app.state.activeMachineId !== machineId || !target?.boundTo(machineId)) return null;
  return target;
}

export function show_conversation(app: AppStore, machineId: string, sessionId: string): void {
  navigated();
  app.set({ view: "chat" });
  const store = bound(app, machineId);
  if (store) return store.open(sessionId);
  app.rememberSession(machineId, sessionId);
  // Binding that computer has already begun when its list is loading: the store opens it then.
  if (app.state.activeMachineId === machineId) target?.openWhenListed(machineId, sessionId);
  app.selectMachine(machineId);
}

export function show_new_chat(app: AppStore, machineId: string): void {
  navigated();
  app.set({ view: "chat" });
  const store = bound(app, machineId);
  if (store) {
    if (store.ready && !store.submitting) store.newChat();
    return;
  }
  app.rememberSession(machineId, null);
  // The list of that computer is loading: the store keeps the new chat then, not the conversation
  // it was bound to remember.
  if (app.state.activeMachineId === machineId) target?.openWhenListed(machineId, null);
  app.selectMachine(machineId);
}

/** Whether `show_new_chat` would leave the computer's open conversation as it is (a turn is being sent there). */
export function new_chat_blocked(app: AppStore, machineId: string): boolean {
  const store = bound(app, machineId);
  return store !== null && (!store.ready || store.submitting);
}
