import { describe, expect, it } from "vitest";
import type { Health } from "../daemon/health";
import { computer_issues, health_agents, remote_permissions } from "../computer-settings/issues";
import { sorted_checks } from "../computer-settings/status";
import { agent_statuses, read_settings_view } from "./rules";

// Health and settings records of the wrong shape are read into the shapes the views draw.

const health = (fields: Record<string, unknown>): Health => ({ apiVersion: 3, version: "1", features: [], ...fields }) as Health;

describe("Health checks of the wrong type", () => {
  it.each([
    ["a detail that is a number", { screenRecording: { ok: false, detail: 5 } }, [{ key: "screenRecording", label: "Screen & System Audio Recording", link: { text: "See permissions", tab: "general" } }]],
    ["an ok that is a text", { display: { ok: "yes" } }, [{ key: "display", label: "Display" }]],
    ["a check that is not a record", { display: 7, actuation: { ok: false, detail: "off" } }, [{ key: "actuation", label: "Desktop actuation", detail: "off" }]],
    ["checks that are a list", ["display"], []],
  ])("%s", (_what, checks, issues) => {
    const h = health({ checks });
    expect(computer_issues(h)).toEqual(issues);
    for (const { check } of sorted_checks(h)) expect(["string", "undefined"]).toContain(typeof check.detail);
    const permissions = remote_permissions(h);
    for (const row of permissions ?? []) expect(["string", "undefined"]).toContain(typeof row.check?.detail);
  });
});

describe("agent statuses of the wrong type", () => {
  const odd = {
    name: "gemini",
    label: { text: "Gemini" },
    state: "missing",
    detail: ["broken"],
    install: { command: "npm i" },
    enabled: "yes",
    options: [null, { key: "mode", label: 3, type: "choice", choices: "fast" }, { key: "size", type: "choice", choices: [null, { value: "s", label: 1 }, { value: "m", label: "M" }] }],
  };
  it("reads text fields of another type as absent and keeps the options it can read", () => {
    const status = agent_statuses([odd], undefined).get("gemini")!;
    expect(status).toEqual({
      name: "gemini",
      state: "missing",
      enabled: false,
      options: [
        { key: "mode", label: "mode", type: "choice", choices: [] },
        { key: "size", label: "size", type: "choice", choices: [{ value: "s", label: "s" }, { value: "m", label: "M" }] },
      ],
    });
    expect(health_agents(health({ agents: [odd, 4, { label: "no name" }] }))).toEqual([status]);
  });
  it("keeps a well-formed status as it is", () => {
    const good = { name: "claude", label: "Claude Code", state: "ready", enabled: true, detail: "ok", version: "1.2", install: "npm i -g x", protocol: "acp", bin: "/bin/claude", options: [{ key: "fast", label: "Fast", type: "bool", value: true, help: "h", overridden: false }] };
    expect(agent_statuses([good], undefined).get("claude")).toEqual(good);
  });
});

describe("the settings view's agent map of the wrong type", () => {
  it.each([
    ["models and efforts as text", { label: "Claude", agentModels: "sonnet", efforts: "high", approvals: "no" }, { label: "Claude", agentModels: [], efforts: [] }],
    ["lists with entries of another type", { agentModels: ["a", 1], efforts: [null, "low"], agentDefaultModel: 2 }, { agentModels: ["a"], efforts: ["low"] }],
    ["a record that is a text", "claude", {}],
  ])("%s", (_what, info, read) => {
    const notes: string[] = [];
    const view = read_settings_view({ agents: { claude: info }, installed: [{ name: "codex", install: 3 }] }, (t) => notes.push(t));
    expect(view.agents).toEqual({ claude: read });
    expect(view.installed).toEqual([{ name: "codex" }]);
    expect(notes).toHaveLength(1);
  });
  it("reads a default agent that is not a text as none", () => {
    const notes: string[] = [];
    const view = read_settings_view({ settings: { rev: 1, defaultAgent: { name: "claude" }, agents: {} } }, (t) => notes.push(t));
    expect(view.settings).toEqual({ rev: 1, agents: {} });
    expect(notes).toHaveLength(1);
  });
  it("leaves a well-formed map as it is, without a note", () => {
    const info = { label: "Claude", agentModels: ["sonnet"], agentDefaultModel: "sonnet", efforts: ["low"], agentDefaultEffort: "low", approvals: false };
    const notes: string[] = [];
    expect(read_settings_view({ agents: { claude: info } }, (t) => notes.push(t)).agents).toEqual({ claude: info });
    expect(notes).toEqual([]);
  });
});
