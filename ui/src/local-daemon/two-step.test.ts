import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TWO_STEP_MS, TwoStep } from "./two-step";

describe("two-step button", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const setup = () => {
    const shown: boolean[] = [];
    const act = vi.fn();
    return { step: new TwoStep((armed) => shown.push(armed)), shown, act };
  };

  it("acts on the first click without a confirmation", () => {
    const { step, shown, act } = setup();
    step.click(undefined, act);
    expect(act).toHaveBeenCalledTimes(1);
    expect(shown).toEqual([]);
  });

  it("acts on a second click within the time, then shows its label again", () => {
    const { step, shown, act } = setup();
    step.click("Remove access", act);
    expect([act.mock.calls.length, step.armed]).toEqual([0, true]);
    vi.advanceTimersByTime(TWO_STEP_MS - 1);
    step.click("Remove access", act);
    expect([act.mock.calls.length, step.armed]).toEqual([1, false]);
    expect(shown).toEqual([true, false]);
    // The expired timer of the first click must not disturb a later confirmation.
    step.click("Remove access", act);
    vi.advanceTimersByTime(1);
    expect(step.armed).toBe(true);
  });

  it("falls back to its label after the time, and a late click only asks again", () => {
    const { step, shown, act } = setup();
    step.click("Remove access", act);
    vi.advanceTimersByTime(TWO_STEP_MS);
    expect(step.armed).toBe(false);
    step.click("Remove access", act);
    expect(act).not.toHaveBeenCalled();
    expect(shown).toEqual([true, false, true]);
  });
});
