import { lazy, Suspense, useState, useSyncExternalStore, type ComponentType } from "react";

type Load<P> = () => Promise<ComponentType<P>>;

const waiting: Array<() => Promise<unknown>> = [];
let started = false;
const listeners = new Set<() => void>();
const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};
const has_started = () => started;

/**
 * A view whose code stays out of the start-up script: the first screen does not show it, so
 * parsing it would only delay the first frame. Nothing of it renders before the first frame is up;
 * then its code is fetched (by `load_deferred_views`, or at once when it is rendered), so opening
 * it later finds it ready. `first_screen` views may show on the first screen (a panel kept open
 * from the last run): they render as soon as their code is there, which the caller fetches early.
 */
export function deferred<P extends object>(load: Load<P>, options: { first_screen?: boolean } = {}): ComponentType<P> & { preload: () => Promise<unknown> } {
  let ready: ComponentType<P> | null = null;
  let pending: Promise<{ default: ComponentType<P> }> | null = null;
  const fetch = () =>
    (pending ??= load().then(
      (view) => {
        ready = view;
        return { default: view };
      },
      (error: unknown) => {
        // The view's error boundary shows the failure; the next mount fetches the code again.
        pending = null;
        throw error;
      },
    ));
  waiting.push(fetch);
  function Deferred(props: P) {
    const now = useSyncExternalStore(subscribe, has_started);
    // Decided once per mount: switching from the lazy wrapper to the loaded view in place would
    // remount it and lose its state. A lazy wrapper keeps a failed load for good, so each mount
    // that still waits for the code takes one of its own.
    const [Loaded] = useState(() => ready);
    const [Lazy] = useState(() => (ready ? null : lazy(fetch)));
    if (Loaded) return <Loaded {...props} />;
    if (!now && !options.first_screen) return null;
    return (
      <Suspense fallback={null}>
        {Lazy && <Lazy {...props} />}
      </Suspense>
    );
  }
  return Object.assign(Deferred, { preload: fetch });
}

/**
 * After the first frame, fetches every deferred view's code, one after another in idle moments,
 * starting with `first` (code that the open conversation may want soon).
 */
export function load_deferred_views(first: Array<() => Promise<unknown>> = []): void {
  const idle = (next: () => void) =>
    typeof window.requestIdleCallback === "function" ? window.requestIdleCallback(next, { timeout: 500 }) : window.setTimeout(next, 20);
  const queue = [...first, ...waiting];
  let i = 0;
  const step = () => {
    const load = queue[i++];
    if (!load) return;
    void load().catch(() => undefined).finally(() => idle(step));
  };
  requestAnimationFrame(() =>
    window.setTimeout(() => {
      started = true;
      for (const listener of listeners) listener();
      idle(step);
    }, 0),
  );
}
