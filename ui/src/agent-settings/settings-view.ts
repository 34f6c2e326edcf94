import { note_odd_record } from "../computer-settings/status";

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
const is_record = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** Copies the fields of `r` named in `keys` that hold text; reports whether one held something else. */
function copy_texts(r: Record<string, unknown>, keys: readonly string[], into: Record<string, unknown>): boolean {
  let odd = false;
  for (const key of keys) {
    const v = r[key];
    if (typeof v === "string") into[key] = v;
    else if (v !== undefined && v !== null) odd = true;
  }
  return odd;
}

function read_option(raw: unknown): { option: AgentOption | null; odd: boolean } {
  if (!is_record(raw) || typeof raw.key !== "string") return { option: null, odd: true };
  const option: AgentOption = { key: raw.key, label: typeof raw.label === "string" ? raw.label : raw.key };
  let odd = raw.label !== undefined && typeof raw.label !== "string";
  odd = copy_texts(raw, ["type", "help"], option as unknown as Record<string, unknown>) || odd;
  if (raw.value !== undefined) option.value = raw.value;
  if (raw.overridden !== undefined) {
    option.overridden = raw.overridden === true;
    if (typeof raw.overridden !== "boolean") odd = true;
  }
  if (raw.choices !== undefined && raw.choices !== null) {
    const given = Array.isArray(raw.choices) ? raw.choices : [];
    const choices = given
      .filter((c): c is Record<string, unknown> => is_record(c) && typeof c.value === "string")
      .map((c) => ({ value: c.value as string, label: typeof c.label === "string" ? c.label : (c.value as string) }));
    if (!Array.isArray(raw.choices) || choices.length !== given.length || given.some((c) => is_record(c) && c.label !== undefined && typeof c.label !== "string")) odd = true;
    option.choices = choices;
  }
  return { option, odd };
}

/**
 * One agent status as Health or the settings view reports it, or null when it names no agent.
 * Fields of the wrong type read as absent, options that are not records are left out; the
 * in-app log hears of it once.
 */
export function read_agent_status(raw: unknown): AgentStatus | null {
  if (!is_record(raw) || typeof raw.name !== "string") return null;
  const status: AgentStatus = { name: raw.name };
  let odd = copy_texts(raw, ["label", "state", "detail", "version", "install", "protocol", "bin"], status as unknown as Record<string, unknown>);
  if (raw.enabled !== undefined) {
    status.enabled = raw.enabled === true;
    if (typeof raw.enabled !== "boolean") odd = true;
  }
  if (raw.options !== undefined && raw.options !== null) {
    if (!Array.isArray(raw.options)) odd = true;
    const options: AgentOption[] = [];
    for (const entry of Array.isArray(raw.options) ? raw.options : []) {
      const read = read_option(entry);
      if (read.option) options.push(read.option);
      odd = odd || read.odd;
    }
    status.options = options;
  }
  if (odd) note_odd_record(`agent ${raw.name}: its status has fields of the wrong type; they read as absent`);
  return status;
}

function read_agent_info(name: string, raw: unknown, note: (text: string) => void): AgentInfo {
  if (!is_record(raw)) {
    note(`the settings view describes agent ${name} with something that is not a record; it reads as empty`);
    return {};
  }
  const info: AgentInfo = {};
  let odd = copy_texts(raw, ["label", "agentDefaultModel", "agentDefaultEffort"], info as Record<string, unknown>);
  for (const key of ["agentModels", "efforts"] as const) {
    const v = raw[key];
    if (v === undefined || v === null) continue;
    info[key] = texts(v);
    if (!Array.isArray(v) || info[key]!.length !== v.length) odd = true;
  }
  if (raw.approvals !== undefined && raw.approvals !== null) {
    if (typeof raw.approvals === "boolean") info.approvals = raw.approvals;
    else odd = true;
  }
  if (odd) note(`the settings view describes agent ${name} with fields of the wrong type; they read as absent`);
  return info;
}

/**
 * The settings view as the daemon sent it, with each agent's preferences made whole: a record
 * without `models` (or with fields of the wrong type) gets the empty values, so nothing that reads
 * it has to guess. `note` hears of every record that needed it.
 */
export function read_settings_view(raw: unknown, note: (text: string) => void = () => {}): SettingsView {
  const given = (typeof raw === "object" && raw !== null ? raw : {}) as SettingsView;
  const view: SettingsView = { ...given };
  if (given.agents !== undefined && given.agents !== null) {
    if (!is_record(given.agents)) note("the settings view's agents are not a record; they are ignored");
    const infos: Record<string, AgentInfo> = {};
    for (const [name, info] of Object.entries(is_record(given.agents) ? given.agents : {})) infos[name] = read_agent_info(name, info, note);
    view.agents = infos;
  }
  if (given.installed !== undefined && given.installed !== null) {
    if (!Array.isArray(given.installed)) note("the settings view's installed agents are not a list; they are ignored");
    view.installed = (Array.isArray(given.installed) ? given.installed : []).map((s) => read_agent_status(s)).filter((s): s is AgentStatus => s !== null);
  }
  const settings = view.settings;
  if (typeof settings !== "object" || settings === null) return view;
  const agents: Record<string, AgentPrefs> = {};
  const prefsGiven = typeof settings.agents === "object" && settings.agents !== null ? settings.agents : {};
  for (const [name, record] of Object.entries(prefsGiven as Record<string, unknown>)) {
    const r = (typeof record === "object" && record !== null ? record : {}) as Record<string, unknown>;
    const prefs: AgentPrefs = { ...r, models: texts(r.models), defaultModel: text(r.defaultModel), defaultEffort: text(r.defaultEffort), permissions: text(r.permissions) };
    if (!Array.isArray(r.models) || typeof r.defaultModel !== "string" || typeof r.defaultEffort !== "string" || typeof r.permissions !== "string")
      note(`the settings of agent ${name} were incomplete; missing fields read as empty`);
    agents[name] = prefs;
  }
  const read: SettingsRecord = { ...settings, agents };
  if (settings.defaultAgent !== undefined && settings.defaultAgent !== null && typeof settings.defaultAgent !== "string") {
    note("the settings name a default agent that is not a text; it reads as none");
    delete read.defaultAgent;
  }
  return { ...view, settings: read };
}
