import type { AgentPrefs, SettingsView } from "./rules";

// Read where the daemon's settings arrive (the agent pages and the "settings" event alike), apart
// from the pages' rules so the window's start does not load those.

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
