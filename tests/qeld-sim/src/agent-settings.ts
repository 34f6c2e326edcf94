// The daemon's agent preferences (GET/PUT /settings): which agent new chats use and, per agent, the
// models offered, the default model and effort and whether it asks before acting. Health's runners
// are derived from them, so the composer offers what the settings choose.

type Json = Record<string, unknown>;

export interface AgentPrefs {
  models: string[];
  defaultModel: string;
  defaultEffort: string;
  permissions: "approve" | "bypass";
}

export interface SettingsRecord {
  rev: number;
  defaultAgent: string;
  agents: Record<string, AgentPrefs>;
}

/** What an agent reports about itself: the models it knows and whether it can ask first. */
export interface AgentInfo {
  label: string;
  agentModels: string[];
  agentDefaultModel: string;
  efforts: string[];
  agentDefaultEffort: string;
  approvals: boolean;
}

export const AGENT_INFO: Record<string, AgentInfo> = {
  claude: {
    label: "Claude Code",
    agentModels: ["sonnet", "opus", "haiku"],
    agentDefaultModel: "sonnet",
    efforts: ["low", "medium", "high"],
    agentDefaultEffort: "medium",
    approvals: true,
  },
  codex: {
    label: "Codex",
    agentModels: ["gpt-5-codex", "gpt-5", "o4-mini"],
    agentDefaultModel: "gpt-5-codex",
    efforts: ["minimal", "low", "medium", "high"],
    agentDefaultEffort: "medium",
    approvals: false,
  },
};

/** The agents' status entries of Health: two working ones with program options, one not installed. */
export function default_agents(): Json[] {
  return [
    {
      name: "claude",
      label: "Claude Code",
      enabled: true,
      state: "ready",
      detail: "",
      version: "2.0.14",
      protocol: "acp",
      bin: "/usr/local/bin/claude",
    },
    {
      name: "codex",
      label: "Codex",
      enabled: true,
      state: "ready",
      detail: "",
      version: "0.46.0",
      bin: "/usr/local/bin/codex",
      options: [
        {
          key: "sandbox",
          label: "Sandbox",
          type: "choice",
          choices: [
            { value: "read-only", label: "Read only" },
            { value: "workspace-write", label: "Workspace" },
            { value: "danger-full-access", label: "Full access" },
          ],
          value: "workspace-write",
          help: "What commands may touch.",
        },
        { key: "search", label: "Web search", type: "bool", value: false, help: "Lets Codex search the web." },
        { key: "timeout", label: "Command timeout", type: "number", value: 600, help: "Seconds a command may run." },
        { key: "profile", label: "Profile", type: "text", value: "", help: "Profile in config.toml.", overridden: true },
      ],
    },
    {
      name: "gemini",
      label: "Gemini CLI",
      enabled: false,
      state: "missing",
      detail: "gemini is not installed",
      install: "npm install -g @google/gemini-cli",
    },
  ];
}

export function default_settings(): SettingsRecord {
  const agents: Record<string, AgentPrefs> = {};
  for (const name of Object.keys(AGENT_INFO)) agents[name] = { models: [], defaultModel: "", defaultEffort: "", permissions: "approve" };
  return { rev: 1, defaultAgent: "claude", agents };
}

const is_text_list = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === "string");

/** Checks a settings record sent by a client; gives the reason it is refused, or null. */
export function settings_problem(body: Json): string | null {
  if (typeof body.defaultAgent !== "string" || !(body.defaultAgent in AGENT_INFO)) return "defaultAgent names no agent";
  const agents = body.agents;
  if (typeof agents !== "object" || agents === null || Array.isArray(agents)) return "agents must be a map";
  for (const [name, raw] of Object.entries(agents as Json)) {
    if (!(name in AGENT_INFO)) return `unknown agent ${name}`;
    const prefs = raw as Json;
    if (!is_text_list(prefs?.models)) return `${name}: models must be a list of texts`;
    if (typeof prefs.defaultModel !== "string" || typeof prefs.defaultEffort !== "string") return `${name}: defaults must be texts`;
    if (prefs.permissions !== "approve" && prefs.permissions !== "bypass") return `${name}: permissions must be approve or bypass`;
  }
  return null;
}

export class AgentSettings {
  record: SettingsRecord = default_settings();

  reset(): void {
    this.record = default_settings();
  }

  /** The answer of GET and PUT /settings. */
  view(health: Json): Json {
    const installed = Array.isArray(health.agents) ? health.agents : [];
    return { settings: this.record, agents: AGENT_INFO, installed };
  }

  /** Takes a client's whole record; false when it was made from an older revision. */
  replace(body: Json): boolean {
    if (body.rev !== this.record.rev) return false;
    const agents: Record<string, AgentPrefs> = {};
    for (const [name, prefs] of Object.entries(body.agents as Record<string, AgentPrefs>)) {
      agents[name] = {
        models: prefs.models.map((m) => m.trim()),
        defaultModel: prefs.defaultModel,
        defaultEffort: prefs.defaultEffort,
        permissions: prefs.permissions,
      };
    }
    this.record = { rev: this.record.rev + 1, defaultAgent: body.defaultAgent as string, agents };
    return true;
  }

  /** Health's runners as the settings make them: listed models, else the agent's own. */
  apply_to(health: Json): void {
    const runners = Array.isArray(health.runners) ? (health.runners as Json[]) : [];
    for (const runner of runners) {
      const info = AGENT_INFO[runner.name as string];
      const prefs = this.record.agents[runner.name as string];
      if (!info || !prefs) continue;
      runner.models = prefs.models.length > 0 ? [...prefs.models] : [...info.agentModels];
      runner.defaultModel = prefs.defaultModel || info.agentDefaultModel;
      runner.defaultEffort = prefs.defaultEffort || info.agentDefaultEffort;
      runner.default = runner.name === this.record.defaultAgent;
    }
    health.runner = this.record.defaultAgent;
  }
}

/**
 * Health as the running daemon reports it: the agents switched on in the configuration in force
 * are enabled and offered to new chats, the others are off (an agent not installed stays missing).
 */
export function with_runners_in_force(health: Json, runners: unknown): Json {
  if (!Array.isArray(runners)) return health;
  const on = (name: unknown) => runners.includes(name);
  const agents = Array.isArray(health.agents)
    ? (health.agents as Json[]).map((a) => (a.state === "missing" ? a : { ...a, enabled: on(a.name), state: on(a.name) ? "ready" : "disabled" }))
    : health.agents;
  const list = Array.isArray(health.runners) ? (health.runners as Json[]).map((r) => ({ ...r, available: on(r.name) })) : health.runners;
  return { ...health, agents, runners: list };
}
