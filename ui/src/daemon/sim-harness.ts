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
  });
  afterAll(() => sim.close());
  beforeEach(async () => {
    sim.state.reset();
    await reset?.(handle);
  });
  return handle;
}
