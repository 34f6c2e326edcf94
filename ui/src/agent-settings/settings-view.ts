// The settings view's records, and their reading where the daemon's settings arrive (the agent
// pages and the "settings" event alike), apart from the pages' rules so the window's start does
// not load those.

export interface AgentPrefs {
  models: string[];
  defaultModel: string;
  defaultEffort: string;
  permissions: string;
}

export interface SettingsRecord {
  rev?: unknown;
  defaultAgent?: string;
  agents?: Record<string, AgentPrefs>;
  [key: string]: unknown;
}

export interface AgentInfo {
  label?: string;
  agentModels?: string[];
  agentDefaultModel?: string;
  efforts?: string[];
  agentDefaultEffort?: string;
  approvals?: boolean;
}

export interface SettingsView {
  settings?: SettingsRecord;
  agents?: Record<string, AgentInfo>;
  installed?: AgentStatus[];
}

export interface AgentOption {
  key: string;
  label: string;
  type?: string;
  choices?: { value: string; label: string }[];
  value?: unknown;
  help?: string;
  overridden?: boolean;
}

export interface AgentStatus {
  name: string;
  label?: string;
  enabled?: boolean;
  state?: string;
  detail?: string;
  version?: string;
  install?: string;
  options?: AgentOption[];
  protocol?: string;
  bin?: string;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/**
 * The settings view as the daemon sent it, with each agent's preferences made whole: a record
 * without `models` (or with fields of the wrong type) gets the empty values, so nothing that reads
 * it has to guess. `note` hears of every record that needed it.
 */
export function read_settings_view(raw: unknown, note: (text: string) => void = () => {}): SettingsView {
  const view = (typeof raw === "object" && raw !== null ? raw : {}) as SettingsView;
  const settings = view.settings;
  if (typeof settings !== "object" || settings === null) return view;
  const agents: Record<string, AgentPrefs> = {};
  const given = typeof settings.agents === "object" && settings.agents !== null ? settings.agents : {};
  for (const [name, record] of Object.entries(given as Record<string, unknown>)) {
    const r = (typeof record === "object" && record !== null ? record : {}) as Record<string, unknown>;
    const prefs: AgentPrefs = { ...r, models: texts(r.models), defaultModel: text(r.defaultModel), defaultEffort: text(r.defaultEffort), permissions: text(r.permissions) };
    if (!Array.isArray(r.models) || typeof r.defaultModel !== "string" || typeof r.defaultEffort !== "string" || typeof r.permissions !== "string")
      note(`the settings of agent ${name} were incomplete; missing fields read as empty`);
    agents[name] = prefs;
  }
  return { ...view, settings: { ...settings, agents } };
}
