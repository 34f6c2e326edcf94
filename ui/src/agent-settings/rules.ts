import { agent_label } from "../badges/agents";
import { may_change, type ConfigRecord } from "../computer-settings/maintenance";
import { note_odd_record } from "../computer-settings/status";

export { may_change };

// The rules of the Agents tab and an agent's page, kept apart from the views so they can be checked
// on their own.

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

const SIGNED_OUT = /sign|log ?in/i;

/** A short word for an agent's state; empty for an agent nothing is known of. */
export function agent_state_label(status: AgentStatus | undefined): string {
  if (!status) return "";
  switch (status.state) {
    case "ready":
      return "Ready";
    case "disabled":
      return "Off";
    case "missing":
      return "Not installed";
    default:
      return SIGNED_OUT.test(status.detail ?? "") ? "Not signed in" : "Not working";
  }
}

export const MODEL_ID_ERROR = "Model names use letters, digits and . _ : / - (no spaces).";
const MODEL_ID = /^[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}$/;

/** Checks a typed model id; gives the trimmed id, or the error to show. */
export function check_model_id(text: string): { id: string } | { error: string } {
  const id = text.trim();
  return MODEL_ID.test(id) ? { id } : { error: MODEL_ID_ERROR };
}

export function permission_label(permissions: string | undefined, info: AgentInfo | undefined): string {
  if (info?.approvals === false) return "Run without asking";
  if (permissions === "approve") return "Ask before commands and edits";
  if (permissions === "bypass") return "Run without asking";
  return "";
}

/** Whether a status describes program options; an empty list describes none. */
export const has_options = (status: AgentStatus | undefined): status is AgentStatus & { options: AgentOption[] } =>
  Array.isArray(status?.options) && status.options.length > 0;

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

/** An agent's label: the settings view's, else its status's, else the known agent's name. */
export function label_of(name: string, info: AgentInfo | undefined, status: AgentStatus | undefined): string {
  return info?.label || status?.label || agent_label(name) || name;
}

const text_list = (v: unknown): string[] | null => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : null);

/** Agent statuses by name: Health's `agents`, else the settings view's `installed`. */
export function agent_statuses(healthAgents: unknown, view: SettingsView | undefined): Map<string, AgentStatus> {
  // An empty list in Health says nothing about the agents: the settings' own list then serves.
  const list = Array.isArray(healthAgents) && healthAgents.length > 0 ? healthAgents : Array.isArray(view?.installed) ? view.installed : [];
  const map = new Map<string, AgentStatus>();
  for (const entry of list) {
    const status = read_agent_status(entry);
    if (status) map.set(status.name, status);
  }
  return map;
}

/** The agents running now, and the ones the configuration chooses (which a restart brings in). */
export function runner_lists(config: ConfigRecord | null | undefined, statuses: Map<string, AgentStatus>) {
  const inForce = text_list(config?.effective?.runners) ?? [...statuses.values()].filter((s) => s.enabled).map((s) => s.name);
  const chosen = text_list(config?.values?.runners) ?? inForce;
  return { inForce, chosen };
}

/** The chosen list after switching one agent; null when nothing is to be saved (none would stay on). */
export function switched(chosen: string[], name: string, on: boolean): string[] | null {
  const next = on ? (chosen.includes(name) ? chosen : [...chosen, name]) : chosen.filter((n) => n !== name);
  return next.length > 0 ? next : null;
}

/** The state text beside an agent's switch, with its colour. */
export function switch_state(name: string, chosen: string[], inForce: string[], status: AgentStatus | undefined) {
  const isChosen = chosen.includes(name);
  const running = inForce.includes(name);
  if (isChosen && !running) return { text: "On after restart", tone: "warning" as const };
  if (running && !isChosen) return { text: "Off after restart", tone: "warning" as const };
  return { text: agent_state_label(status), tone: status?.state === "ready" ? ("success" as const) : ("muted" as const) };
}

/** The line under an agent's name in the list. */
export function agent_summary(prefs: AgentPrefs | undefined, info: AgentInfo | undefined, status: AgentStatus | undefined): string {
  if (!prefs) return status?.detail ?? "";
  return [prefs.defaultModel || "Default model", prefs.defaultEffort, permission_label(prefs.permissions, info)].filter(Boolean).join(" · ");
}

/** What the models section says when the settings list none. */
export function no_models_text(label: string, info: AgentInfo | undefined, listed: string[]): string {
  const reported = (info?.agentModels ?? []).filter((m) => !listed.includes(m));
  if (reported.length === 0) return "None listed: chats use the agent's default.";
  if (reported.length === 1) return `None listed: chats offer the model ${label} reports.`;
  return `None listed: chats offer the ${reported.length} models ${label} reports.`;
}

/** The first entry of a default list: the agent's own default, named when it names one. */
export const agent_default = (value: string | undefined) => (value ? `Agent's default (${value})` : "Agent's default");

/** Removes a listed model; removing the default model returns the default to the agent's own. */
export function without_model(prefs: AgentPrefs, model: string): AgentPrefs {
  return {
    ...prefs,
    models: prefs.models.filter((m) => m !== model),
    defaultModel: prefs.defaultModel === model ? "" : prefs.defaultModel,
  };
}

/** Agents that the working copy lets run without asking although the saved settings ask first. */
export function newly_bypassed(saved: SettingsRecord | undefined, working: SettingsRecord): string[] {
  return Object.entries(working.agents ?? {})
    .filter(([name, prefs]) => prefs.permissions === "bypass" && saved?.agents?.[name]?.permissions === "approve")
    .map(([name]) => name);
}

/** The configuration key of an agent's option. */
export const option_key = (agent: string, option: string) => `agents.${agent}.${option}`;

/** An option's row: whether it may change, its value and the help text under it. */
export function option_row(config: ConfigRecord | null | undefined, agent: string, option: AgentOption) {
  const key = option_key(agent, option.key);
  const configured = config?.values?.[key];
  const help = option.overridden ? `${option.help ?? ""} Set on the computer; change it there.`.trim() : (option.help ?? "");
  return {
    key,
    changeable: may_change(config, key) && !option.overridden,
    value: configured !== undefined && configured !== null ? configured : option.value,
    help,
  };
}

/** The value a text or number field saves: null for an empty text, a number for a number option. */
export function option_input(type: string | undefined, text: string): string | number | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  return type === "number" ? Number(trimmed) : trimmed;
}
