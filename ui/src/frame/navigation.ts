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
  newChat(): void;
}

let target: ConversationTarget | null = null;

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
  app.set({ view: "chat" });
  const store = bound(app, machineId);
  if (store) return store.open(sessionId);
  app.rememberSession(machineId, sessionId);
  app.selectMachine(machineId);
}

export function show_new_chat(app: AppStore, machineId: string): void {
  app.set({ view: "chat" });
  const store = bound(app, machineId);
  if (store) {
    if (store.ready && !store.submitting) store.newChat();
    return;
  }
  app.rememberSession(machineId, null);
  app.selectMachine(machineId);
}
