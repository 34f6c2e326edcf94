import { createContext, useContext, useRef, useSyncExternalStore, type ReactNode } from "react";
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

/**
 * What a streaming reply changes with each token, which only the transcript shows. The store's
 * parts (its requests, offline-copy writer, turn stream and sync) keep their identity for life.
 */
const STREAMED: ReadonlySet<string> = new Set(["session", "tasks", "cursor"]);

/**
 * The store's state as the views beside the transcript see it: every field, but of the open
 * conversation everything except its messages, and of the current task everything except its
 * event cursor. It changes when any of those values does, so a token streaming in leaves it as it was.
 */
export function shape_without_stream(store: ConversationStore): unknown[] {
  const values: unknown[] = [];
  for (const [key, value] of Object.entries(store)) if (!STREAMED.has(key)) values.push(key, value);
  const { session, tasks } = store;
  values.push("session", session === null);
  if (session) for (const [key, value] of Object.entries(session)) if (key !== "messages") values.push(key, value);
  values.push("tasks", tasks.length);
  for (let i = 0; i < tasks.length - 1; i++) values.push(tasks[i]);
  const current = tasks[tasks.length - 1];
  if (current) for (const [key, value] of Object.entries(current)) if (key !== "eventId") values.push(key, value);
  return values;
}

/**
 * The store for views beside the transcript (the composer, the chat header): they re-render on
 * every change but the tokens of a streaming reply, which arrive dozens of times a second.
 */
export function useConversationsBesideStream(): ConversationStore {
  const { store, signal } = useConversationContext();
  const last = useRef<{ values: unknown[]; version: number } | null>(null);
  const version = () => {
    const values = shape_without_stream(store);
    const before = last.current;
    if (before && before.values.length === values.length && before.values.every((v, i) => Object.is(v, values[i]))) return before.version;
    last.current = { values, version: (before?.version ?? 0) + 1 };
    return last.current.version;
  };
  useSyncExternalStore(signal.subscribe, version, version);
  return store;
}
