import { describe, expect, it } from "vitest";
import {
  agent_statuses,
  agent_state_label,
  has_options,
  read_settings_view,
  agent_summary,
  check_model_id,
  MODEL_ID_ERROR,
  newly_bypassed,
  no_models_text,
  option_input,
  option_row,
  runner_lists,
  switch_state,
  switched,
  without_model,
  type AgentStatus,
} from "./rules";

describe("agent state label", () => {
  it.each([
    [undefined, ""],
    [{ name: "a", state: "ready" }, "Ready"],
    [{ name: "a", state: "disabled" }, "Off"],
    [{ name: "a", state: "missing" }, "Not installed"],
    [{ name: "a", state: "error", detail: "Please SIGN in again" }, "Not signed in"],
    [{ name: "a", state: "error", detail: "run codex login first" }, "Not signed in"],
    [{ name: "a", state: "error", detail: "not LOGGED in" }, "Not working"],
    [{ name: "a", state: "error", detail: "Log In required" }, "Not signed in"],
    [{ name: "a", state: "auth", detail: "crashed" }, "Not working"],
  ] as [AgentStatus | undefined, string][])("%j → %s", (status, label) => {
    expect(agent_state_label(status)).toBe(label);
  });
});

describe("model id rule", () => {
  it.each([
    ["  gpt-5-codex  ", "gpt-5-codex"],
    ["anthropic/claude-3.5:latest_v2", "anthropic/claude-3.5:latest_v2"],
    ["a".repeat(128), "a".repeat(128)],
    ["a".repeat(129), null],
    ["gpt 5", null],
    ["-gpt", null],
    [".hidden", null],
    ["", null],
    ["modèle", null],
  ])("%j", (text, id) => {
    expect(check_model_id(text)).toEqual(id === null ? { error: MODEL_ID_ERROR } : { id });
  });
});

describe("agents on and off", () => {
  const statuses = new Map<string, AgentStatus>([
    ["claude", { name: "claude", enabled: true, state: "ready" }],
    ["codex", { name: "codex", enabled: false, state: "disabled" }],
  ]);

  it("takes the lists from the configuration, else from the enabled agents", () => {
    expect(runner_lists(undefined, statuses)).toEqual({ inForce: ["claude"], chosen: ["claude"] });
    const config = { values: { runners: ["claude", "codex"] }, effective: { runners: ["claude"] } };
    expect(runner_lists(config, statuses)).toEqual({ inForce: ["claude"], chosen: ["claude", "codex"] });
  });

  it("never switches off the last agent", () => {
    expect(switched(["claude"], "claude", false)).toBeNull();
    expect(switched(["claude"], "codex", true)).toEqual(["claude", "codex"]);
    expect(switched(["claude", "codex"], "claude", false)).toEqual(["codex"]);
  });

  it("says what a restart will change", () => {
    expect(switch_state("codex", ["claude", "codex"], ["claude"], statuses.get("codex")).text).toBe("On after restart");
    expect(switch_state("claude", ["codex"], ["claude"], statuses.get("claude")).text).toBe("Off after restart");
    expect(switch_state("claude", ["claude"], ["claude"], statuses.get("claude"))).toEqual({ text: "Ready", tone: "success" });
  });
});

describe("agent preferences", () => {
  const prefs = { models: ["a", "b"], defaultModel: "b", defaultEffort: "high", permissions: "approve" };

  it("summarises an agent by its defaults and permissions", () => {
    expect(agent_summary(prefs, {}, undefined)).toBe("b · high · Ask before commands and edits");
    expect(agent_summary({ ...prefs, defaultModel: "", defaultEffort: "" }, { approvals: false }, undefined)).toBe("Default model · Run without asking");
    expect(agent_summary(undefined, undefined, { name: "x", detail: "not installed" })).toBe("not installed");
  });

  it("returns the default to the agent's own when its model is removed", () => {
    expect(without_model(prefs, "b")).toEqual({ ...prefs, models: ["a"], defaultModel: "" });
    expect(without_model(prefs, "a").defaultModel).toBe("b");
  });

  it("counts the reported models not listed", () => {
    expect(no_models_text("Codex", { agentModels: ["x", "y"] }, [])).toBe("None listed: chats offer the 2 models Codex reports.");
    expect(no_models_text("Codex", { agentModels: ["x"] }, [])).toBe("None listed: chats offer the model Codex reports.");
    expect(no_models_text("Codex", { agentModels: [] }, [])).toBe("None listed: chats use the agent's default.");
  });

  it("asks first only for agents moving from asking to running without asking", () => {
    const saved = { agents: { a: { ...prefs, permissions: "approve" }, b: { ...prefs, permissions: "bypass" } } };
    const working = { agents: { a: { ...prefs, permissions: "bypass" }, b: { ...prefs, permissions: "approve" } } };
    expect(newly_bypassed(saved, working)).toEqual(["a"]);
    expect(newly_bypassed(working, saved)).toEqual(["b"]);
    expect(newly_bypassed(saved, saved)).toEqual([]);
  });
});

describe("option rows", () => {
  const config = { values: { "agents.codex.timeout": 30 }, editable: ["agents.codex.timeout", "agents.codex.profile"], overridden: [] };
  it("reads the configured value, and locks options set on the computer", () => {
    expect(option_row(config, "codex", { key: "timeout", label: "T", value: 600, help: "Seconds." })).toEqual({
      key: "agents.codex.timeout",
      changeable: true,
      value: 30,
      help: "Seconds.",
    });
    const pinned = option_row(config, "codex", { key: "profile", label: "P", value: "x", help: "Profile.", overridden: true });
    expect([pinned.changeable, pinned.value, pinned.help]).toEqual([false, "x", "Profile. Set on the computer; change it there."]);
    expect(option_row(undefined, "codex", { key: "timeout", label: "T", overridden: true }).help).toBe("Set on the computer; change it there.");
  });

  it.each([
    ["number", " 42 ", 42],
    ["number", "  ", null],
    ["text", " default ", "default"],
    ["text", "", null],
  ])("%s %j saves %j", (type, text, value) => {
    expect(option_input(type, text)).toBe(value);
  });
});

describe("reading the daemon's agent records", () => {
  const ready = { name: "claude", state: "ready", enabled: true };
  const installed = [{ name: "codex", state: "ready", enabled: true }];
  it.each([
    ["Health's agents", [ready], installed, ["claude"]],
    ["the settings' list when Health's is empty", [], installed, ["codex"]],
    ["the settings' list without Health's", undefined, installed, ["codex"]],
    ["none", [], undefined, []],
  ])("statuses come from %s", (_, health, list, names) => {
    expect([...agent_statuses(health, { installed: list as AgentStatus[] }).keys()]).toEqual(names);
  });

  it.each([
    [undefined, false],
    [{ name: "a" }, false],
    [{ name: "a", options: [] }, false],
    [{ name: "a", options: [{ key: "k", label: "K" }] }, true],
  ] as [AgentStatus | undefined, boolean][])("options of %j: %s", (status, has) => expect(has_options(status)).toBe(has));

  it("makes an agent record without models whole, and says so", () => {
    const notes: string[] = [];
    const view = read_settings_view(
      { settings: { rev: 3, defaultAgent: "", agents: { claude: { defaultModel: "opus", permissions: "approve" }, codex: null, gemini: { models: ["x", 4], defaultModel: "", defaultEffort: "", permissions: "bypass" } } } },
      (text) => notes.push(text),
    );
    expect(view.settings?.agents).toEqual({
      claude: { models: [], defaultModel: "opus", defaultEffort: "", permissions: "approve" },
      codex: { models: [], defaultModel: "", defaultEffort: "", permissions: "" },
      gemini: { models: ["x"], defaultModel: "", defaultEffort: "", permissions: "bypass" },
    });
    expect(view.settings?.rev).toBe(3);
    expect(notes).toEqual([
      "the settings of agent claude were incomplete; missing fields read as empty",
      "the settings of agent codex were incomplete; missing fields read as empty",
    ]);
    expect(read_settings_view(null)).toEqual({});
  });
});
