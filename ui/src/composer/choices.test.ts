import { describe, expect, it } from "vitest";
import type { Health } from "../daemon/health";
import { composer_placeholder, steer_mode, turn_choices } from "./choices";

const HEALTH: Health = {
  apiVersion: 3,
  version: "1",
  features: ["uploads", "taskOptions", "steer"],
  runner: "claude",
  runners: [
    { name: "claude", label: "Claude Code", available: true, default: true, models: ["opus"], efforts: ["low", "high"], steer: true },
    { name: "codex", label: "Codex", available: true, images: false },
    { name: "pi", available: false },
  ],
};

describe("turn choices", () => {
  it.each([
    ["a new chat takes the computer's runner", {}, null, "claude", true],
    ["a new chat takes an available chosen runner", { m1: { runner: "codex" } }, null, "codex", false],
    ["an unavailable choice falls back to the default", { m1: { runner: "pi" } }, null, "claude", true],
    ["an open conversation keeps its runner", { m1: { runner: "claude" } }, { runner: "codex" }, "codex", false],
  ])("%s", (_, prefs, session, runner, attach) => {
    const choices = turn_choices({ machineId: "m1", health: HEALTH, session, turnPrefs: prefs });
    expect(choices.runnerName).toBe(runner);
    expect(choices.prefsKey).toBe(`m1/${runner}`);
    expect(choices.attachAllowed).toBe(attach);
    expect(choices.available.map((r) => r.name)).toEqual(["claude", "codex"]);
  });

  it("reads a new chat's model and effort under the runner's key, an open one's from the conversation", () => {
    const prefs = { "m1/claude": { model: "opus", effort: "high" } };
    expect(turn_choices({ machineId: "m1", health: HEALTH, session: null, turnPrefs: prefs })).toMatchObject({ model: "opus", effort: "high" });
    expect(turn_choices({ machineId: "m1", health: HEALTH, session: { runner: "claude", effort: "low" }, turnPrefs: prefs })).toMatchObject({
      model: "",
      effort: "low",
    });
  });

  it("offers nothing the daemon lacks", () => {
    const old: Health = { ...HEALTH, features: [] };
    const choices = turn_choices({ machineId: "m1", health: old, session: null, turnPrefs: {} });
    expect(choices).toMatchObject({ attachAllowed: false, choicesShown: false, steerFeature: false });
    expect(turn_choices({ machineId: "m1", health: null, session: null, turnPrefs: {} })).toMatchObject({ runnerName: "", runner: null });
  });

  it.each([
    ["running", false, true],
    ["running", true, false],
    ["queued", false, false],
  ])("a %s turn (stopping %s) steers: %s", (status, cancelling, steer) => {
    const choices = turn_choices({ machineId: "m1", health: HEALTH, session: { runner: "claude" }, turnPrefs: {} });
    expect(steer_mode(choices, { status }, cancelling)).toBe(steer);
    const codex = turn_choices({ machineId: "m1", health: HEALTH, session: { runner: "codex" }, turnPrefs: {} });
    expect(steer_mode(codex, { status }, cancelling)).toBe(false);
  });
});

describe("placeholder", () => {
  const base = { steer: false, busy: false, open: false, collab: false, runnerName: "claude", computer: "Studio" };
  it.each([
    [{ steer: true, busy: true }, "Add to what the agent is doing…"],
    [{ busy: true, open: true }, "Draft the next message…"],
    [{ open: true, collab: true, handle: "ops" }, "Reply to @ops, or @mention another agent…"],
    [{ open: true, collab: true }, "Reply, or @mention another agent…"],
    [{ open: true }, "Reply…"],
    [{}, "Ask Claude Code on Studio…"],
    [{ runnerName: "zed" }, "Ask zed on Studio…"],
    [{ runnerName: "" }, "Ask an agent on Studio…"],
  ])("%j reads %j", (over, text) => expect(composer_placeholder({ ...base, ...over })).toBe(text));
});
