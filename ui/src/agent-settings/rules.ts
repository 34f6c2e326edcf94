import { agent_label } from "../badges/agents";
import { may_change, type ConfigRecord } from "../computer-settings/maintenance";

export { may_change };
export { read_agent_status, read_settings_view } from "./settings-view";
import { read_agent_status } from "./settings-view";
import type { AgentInfo, AgentOption, AgentPrefs, AgentStatus, SettingsRecord, SettingsView } from "./settings-view";
export type { AgentInfo, AgentOption, AgentPrefs, AgentStatus, SettingsRecord, SettingsView };

// The rules of the Agents tab and an agent's page, kept apart from the views so they can be checked
// on their own.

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
