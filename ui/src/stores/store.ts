import { useSyncExternalStore } from "react";

/** A plain observable value holder: views subscribe and read `state` again after each change. */
export class Store<S> {
  private listeners = new Set<() => void>();
  constructor(protected current: S) {}

  get state(): S {
    return this.current;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  protected replace(next: S): void {
    if (next === this.current) return;
    this.current = next;
    this.notify();
  }

  protected notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

/** Reads a slice of a store; the component re-renders when the slice changes (by identity). */
export function useStore<S, T>(store: Store<S>, select: (state: S) => T): T {
  return useSyncExternalStore(
    store.subscribe,
    () => select(store.state),
    () => select(store.state),
  );
}
