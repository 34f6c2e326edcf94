import { describe, expect, it } from "vitest";
import { detect, open_notified, wanted, window_title, type Snapshot } from "./notifications";
import { AppStore } from "../stores/app-store";
import type { Machine } from "../stores/app-state";
import type { NotifyPrefs } from "../stores/app-state";

const prefs = (over: Partial<NotifyPrefs> = {}): NotifyPrefs => ({ needs: true, done: true, failed: true, sound: true, background: true, computers: {}, ...over });

describe("notification detection", () => {
  it("first sight fills the snapshot only; later changes raise needs, done and failed", () => {
    const snapshot: Snapshot = new Map();
    const first = detect(snapshot, [{ machineId: "m", sessions: [{ id: "a", waiting: true }, { id: "b", activeTaskId: "t", status: "running" }, { id: "c", activeTaskId: "t", status: "running" }] }]);
    expect(first).toEqual([]);
    const next = detect(snapshot, [
      {
        machineId: "m",
        sessions: [
          { id: "a", waiting: true },
          { id: "b", status: "succeeded" },
          { id: "c", status: "failed" },
          { id: "d", waiting: true },
        ],
      },
    ]);
    expect(next.map((e) => [e.kind, e.session.id])).toEqual([
      ["done", "b"],
      ["failed", "c"],
    ]);
    const asked = detect(snapshot, [{ machineId: "m", sessions: [{ id: "b", waiting: true, activeTaskId: "t2", status: "running" }] }]);
    expect(asked.map((e) => e.kind)).toEqual(["needs"]);
    // A turn stopped by the user is neither done nor failed.
    detect(snapshot, [{ machineId: "m", sessions: [{ id: "e", activeTaskId: "t", status: "running" }] }]);
    expect(detect(snapshot, [{ machineId: "m", sessions: [{ id: "e", status: "cancelled" }] }])).toEqual([]);
  });

  it("filters by kind and by computer", () => {
    const needs = { kind: "needs" as const, machineId: "m", session: { id: "a" } };
    const failed = { kind: "failed" as const, machineId: "m", session: { id: "a" } };
    expect(wanted(failed, prefs({ computers: { m: "needs" } }))).toBe(false);
    expect(wanted(needs, prefs({ computers: { m: "needs" } }))).toBe(true);
    expect(wanted(failed, prefs({ computers: { other: "needs" } }))).toBe(true);
    expect(wanted(failed, prefs({ failed: false }))).toBe(false);
    expect(wanted(needs, prefs({ needs: false }))).toBe(false);
  });

  it("titles the window with the number waiting", () => {
    expect(window_title(0)).toBe("Qel");
    expect(window_title(3)).toBe("(3) Qel");
  });
});

describe("opening a notification", () => {
  const machine = (id: string) => ({ id, name: id, addresses: [] }) as unknown as Machine;
  const event = (machineId: string) => ({ kind: "needs" as const, machineId, session: { id: "s1" } });

  it("selects the computer and remembers the conversation", () => {
    const app = new AppStore(null);
    app.set({ machines: [machine("m1")] });
    open_notified(app, event("m1"));
    expect(app.state.activeMachineId).toBe("m1");
    expect(app.savedSession("m1")).toBe("s1");
  });

  it("does nothing for a computer that was removed meanwhile", () => {
    const app = new AppStore(null);
    app.set({ machines: [machine("m1")] });
    open_notified(app, event("gone"));
    expect(app.state.activeMachineId).toBeNull();
    expect(app.savedSession("gone")).toBeUndefined();
  });
});
