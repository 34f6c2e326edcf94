import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RETURN_CALM_MS, follow_return, health_back, forget_reachability, seen_alive, seen_silent, set_return_reporter } from "./reachability";

// A return sets off reads of its own; a daemon that fails one of them at once while it answers the
// others must not be found silent and back again in a loop without a wait.
describe("the returns of a computer", () => {
  const url = "http://daemon.test:4700";
  let told: number[];
  let woken: number[];
  let stop: () => void;
  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
    told = [];
    woken = [];
    set_return_reporter(() => told.push(Date.now()));
    stop = follow_return(url, (since) => woken.push(since));
  });
  afterEach(() => {
    stop();
    set_return_reporter(null);
    forget_reachability(url);
    vi.useRealTimers();
  });
  const flap = () => {
    seen_silent(url);
    seen_alive(url);
  };

  it("tells a return at once, and one long after it at once too", () => {
    flap();
    expect(told).toEqual([1_000_000]);
    vi.advanceTimersByTime(RETURN_CALM_MS);
    flap();
    expect(told).toEqual([1_000_000, 1_000_000 + RETURN_CALM_MS]);
    expect(woken).toHaveLength(2);
  });

  it("tells returns that follow each other closely at the back-off pace, from the latest silence", () => {
    flap();
    vi.advanceTimersByTime(100);
    flap();
    expect(told).toHaveLength(1);
    vi.advanceTimersByTime(1_000);
    const latest = Date.now();
    flap();
    expect(told).toHaveLength(1);
    vi.advanceTimersByTime(900);
    expect(told).toEqual([1_000_000, 1_002_000]);
    expect(woken).toEqual([1_000_000, latest]);
  });

  it("a daemon found silent and back every 10 ms for a minute is told back a handful of times, not thousands", () => {
    for (let t = 0; t < 60_000; t += 10) {
      flap();
      vi.advanceTimersByTime(10);
    }
    // At once, then after 2, 4, 8 and every 12 s.
    expect(told.map((t) => t - 1_000_000)).toEqual([0, 2_000, 6_000, 14_000, 26_000, 38_000, 50_000]);
  });

  it("a return waiting for its turn goes by the latest silence, and one that meets a new silence is told at the next answer without a longer wait", () => {
    flap();
    vi.advanceTimersByTime(500);
    flap();
    vi.advanceTimersByTime(300);
    const latest = Date.now();
    flap();
    seen_silent(url);
    vi.advanceTimersByTime(5_000);
    expect(told).toHaveLength(1);
    seen_alive(url);
    // Its turn came while the computer was silent: the answer is told at once.
    expect(told).toEqual([1_000_000, 1_005_800]);
    expect(woken).toEqual([1_000_000, latest]);
  });

  it("Health's own answer tells a return waiting for its turn at once, and the next one too", () => {
    flap();
    vi.advanceTimersByTime(100);
    const silentAt = Date.now();
    flap();
    expect(told).toHaveLength(1);
    health_back(url);
    expect(told).toEqual([1_000_000, 1_000_100]);
    expect(woken).toEqual([1_000_000, silentAt]);
    vi.advanceTimersByTime(100);
    flap();
    expect(told).toEqual([1_000_000, 1_000_100, 1_000_200]);
  });

  it("forgetting the address drops a return waiting for its turn", () => {
    flap();
    flap();
    forget_reachability(url);
    vi.advanceTimersByTime(5_000);
    expect(told).toHaveLength(1);
  });
});
