import { describe, expect, it } from "vitest";
import { collaborators, computer_status, rename_commit } from "./status";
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
