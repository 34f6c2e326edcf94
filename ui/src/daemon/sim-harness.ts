import { afterAll, beforeAll, beforeEach } from "vitest";
import { set_client_hooks } from "./client";

// The simulated daemon for unit tests that talk to a daemon over real sockets: one per test file,
// reset before every test, its token installed as the page's credential.

interface Sim {
  url: string;
  state: { reset(): void };
  close(): Promise<void>;
}

export const SIM_TOKEN = "tok";
const SIM = new URL("../../../tests/qeld-sim/src/server.ts", import.meta.url).pathname;

export interface SimHandle {
  readonly url: string;
  /** A control request under /__sim/, answered as JSON. */
  control(path: string, body: unknown, method?: string): Promise<any>;
}

/** Starts the daemon for this file; `reset` runs after every reset, before each test. */
export function use_sim(reset?: (sim: SimHandle) => Promise<unknown>): SimHandle {
  let sim: Sim;
  const handle: SimHandle = {
    get url() {
      return sim.url;
    },
    control: (path, body, method = "PUT") => fetch(`${sim.url}/__sim/${path}`, { method, body: JSON.stringify(body) }).then((r) => r.json()),
  };
  beforeAll(async () => {
    const { start_sim } = (await import(/* @vite-ignore */ SIM)) as { start_sim(o: { token: string }): Promise<Sim> };
    sim = await start_sim({ token: SIM_TOKEN });
    set_client_hooks({ token: () => SIM_TOKEN });
    // Loading the daemon's code takes a while on a busy machine.
  }, 60_000);
  afterAll(() => sim?.close());
  beforeEach(async () => {
    sim.state.reset();
    await reset?.(handle);
  });
  return handle;
}

/** Lets sockets and promises move on, also while a test holds the clock still. */
export const turn = () => new Promise<void>((resolve) => setImmediate(resolve));

/** Waits, without the clock, until the daemon holds a request (POST /__sim/hold) unanswered. */
export async function held(sim: SimHandle, method: string, path: string): Promise<void> {
  for (;;) {
    const list: { method: string; path: string }[] = await sim.control("held", undefined, "GET");
    if (list.some((h) => h.method === method && h.path === path)) return;
    await turn();
  }
}

/**
 * How the promise has ended once sockets and promises have had their turns: its value, its
 * failure's text, or null while it has not ended.
 */
export async function ended<T>(promise: Promise<T>): Promise<{ value: T } | { error: string } | null> {
  let result: { value: T } | { error: string } | null = null;
  promise.then(
    (value) => (result = { value }),
    (error: unknown) => (result = { error: error instanceof Error ? error.message : String(error) }),
  );
  for (let i = 0; i < 20 && !result; i++) await turn();
  return result;
}

/** Waits until the check holds, letting sockets and promises move on meanwhile. */
export async function until(check: () => boolean): Promise<void> {
  while (!check()) await turn();
}
