import { describe, expect, it } from "vitest";
import { collaborators, computer_status, rename_commit, sync_line } from "./status";
import type { Health } from "../daemon/health";

const health = (checks: Health["checks"]): Health => ({ apiVersion: 3, version: "1", features: [], checks });

describe("computer_status", () => {
  it.each([
    [{ needsPairing: true, healthFailed: true, health: null }, { text: "Needs pairing", tone: "warning" }],
    [{ needsPairing: false, healthFailed: true, health: health({}) }, { text: "Offline", tone: "offline" }],
    [{ needsPairing: false, healthFailed: false, health: null }, { text: "", tone: "unknown" }],
    [{ needsPairing: false, healthFailed: false, health: health({ a: { ok: true } }) }, { text: "", tone: "success" }],
    [{ needsPairing: false, healthFailed: false, health: health({ a: { ok: false }, b: { ok: false, unknown: true } }) }, { text: "1 issue", tone: "warning" }],
    [{ needsPairing: false, healthFailed: false, health: health({ a: { ok: false }, b: { ok: false } }) }, { text: "2 issues", tone: "warning" }],
  ])("%j", (input, expected) => expect(computer_status(input)).toEqual(expected));
});

describe("header helpers", () => {
  it("names each collaborator once, never the conversation itself", () => {
    const requests = [
      { from: "me", toName: "@writer", fromName: "me" },
      { from: "other", fromName: "@writer", toName: "me" },
      { from: "x", fromName: "@self" },
      { from: "y", fromName: "" },
      { from: "z", fromName: "@tester" },
    ];
    expect(collaborators(requests, "me", "self")).toEqual(["writer", "tester"]);
  });

  it.each([
    ["  New  ", "Old", "New"],
    ["Old", "Old", null],
    ["   ", "Old", null],
    [" Old ", "Old", null],
  ])("renaming %j from %j commits %j", (typed, current, expected) => expect(rename_commit(typed, current)).toBe(expected));
});

describe("sync_line", () => {
  const on = { sync: "" as const, reachable: true, history: true, turns: 2 };
  it.each([
    ["a sync while the computer answers", { ...on, sync: "syncing" as const }, "syncing", "Syncing…"],
    ["a sync while the store knows the computer does not answer", { ...on, sync: "syncing" as const, reachable: false }, "offline", "Offline · showing saved copy"],
    ["a failed sync while it does not answer", { ...on, sync: "failed" as const, reachable: false }, "offline", "Offline · showing saved copy"],
    ["no sync while it does not answer", { ...on, reachable: false }, "offline", "Offline · showing saved copy"],
    ["nothing shown while it does not answer", { ...on, sync: "syncing" as const, reachable: false, turns: 0 }, "offline", "Offline"],
    ["turns shown without copies while it does not answer", { ...on, reachable: false, history: false }, "offline", "Offline"],
    ["bound from the copies", { ...on, sync: "offline" as const }, "offline", "Offline · showing saved copy"],
    ["a failed sync", { ...on, sync: "failed" as const }, "failed", "Couldn't sync ·"],
    ["in step", on, "", ""],
  ])("%s", (_name, store, kind, text) => expect(sync_line(store)).toEqual({ kind, text }));
});
