import { createContext, useContext, useSyncExternalStore, type ReactNode } from "react";
import type { ConversationStore } from "./store";

/** The store's change signal: a counter that every change bumps, and the views that listen. */
export class ChangeSignal {
  version = 0;
  private listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  bump = (): void => {
    this.version += 1;
    for (const listener of [...this.listeners]) listener();
  };
}

interface Conversations {
  store: ConversationStore;
  signal: ChangeSignal;
}

const ConversationContext = createContext<Conversations | null>(null);

export function ConversationProvider({ store, signal, children }: Conversations & { children: ReactNode }) {
  return <ConversationContext.Provider value={{ store, signal }}>{children}</ConversationContext.Provider>;
}

function useConversationContext(): Conversations {
  const value = useContext(ConversationContext);
  if (!value) throw new Error("ConversationStore is not provided");
  return value;
}

/** The store without following its changes (for callbacks). */
export function useConversationStore(): ConversationStore {
  return useConversationContext().store;
}

/**
 * A value read from the store; the view re-renders when it changes. The store replaces its arrays
 * and records on every change, so comparing by identity is enough; derived lists (such as
 * `pendingQuestions`) should be read through `useConversations` instead.
 */
export function useConversation<T>(select: (store: ConversationStore) => T): T {
  const { store, signal } = useConversationContext();
  return useSyncExternalStore(signal.subscribe, () => select(store), () => select(store));
}

/** The store itself; the view re-renders on every change signal. */
export function useConversations(): ConversationStore {
  const { store, signal } = useConversationContext();
  useSyncExternalStore(signal.subscribe, () => signal.version, () => signal.version);
  return store;
}
