import { failure_text } from "../daemon/errors";
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { ApiError } from "../daemon/errors";
import { health_query_key } from "../daemon/health";
import { NO_ANSWER_TEXT, get_settings, put_settings } from "../daemon/requests";
import { base_url, needs_pairing } from "../pairing/addresses";
import type { Machine } from "../stores/app-state";
import { log } from "../bridge/app-log";
import { Store, useStore } from "../stores/store";
import type { SettingsRecord, SettingsView } from "./rules";
import { read_settings_view } from "./settings-view";

// A computer's agent preferences (GET/PUT /settings), cached under "settings" so the global event
// stream's "settings" events replace them too.

export const SETTINGS_CHANGED_TEXT = "Another device changed these settings. They are reloaded; make your change again.";

export const settings_key = (baseUrl: string) => ["settings", baseUrl] as const;

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface ComputerSettings {
  view: SettingsView | undefined;
  error: unknown;
  loading: boolean;
  /** A save of the computer's preferences is under way, from whichever view made it: the controls that make one wait. */
  saving: boolean;
  /** Saves a whole record; gives the text to show, empty on success. */
  save(settings: SettingsRecord): Promise<string>;
}

/** Takes what is wrong with a record the daemon sent. */
type Problem = (text: string) => void;

/** The settings view of the computer at `baseUrl`, as the "settings" query reads it. */
export const read_settings = async (baseUrl: string, problem: Problem): Promise<SettingsView> =>
  read_settings_view(await get_settings(baseUrl), problem);

/**
 * Saves under way per base URL. Kept apart from the views that make them: a save outlives the agent
 * page or list that made it, and until it ends any other save would go on the revision it replaces.
 */
class SettingsSaves extends Store<Record<string, number>> {
  constructor() {
    super({});
  }
  saving(baseUrl: string): boolean {
    return (this.current[baseUrl] ?? 0) > 0;
  }
  add(baseUrl: string, by: 1 | -1): void {
    const next = { ...this.current };
    const count = (next[baseUrl] ?? 0) + by;
    if (count > 0) next[baseUrl] = count;
    else delete next[baseUrl];
    this.replace(next);
  }
}

export const settingsSaves = new SettingsSaves();

/**
 * Saves a whole settings record and puts the answer in place of the view. Gives the text to show,
 * empty on success. The computer counts as saving until the save ends.
 */
export async function save_settings(client: QueryClient, baseUrl: string, settings: SettingsRecord, problem: Problem): Promise<string> {
  settingsSaves.add(baseUrl, 1);
  try {
    return await send_settings(client, baseUrl, settings, problem);
  } finally {
    settingsSaves.add(baseUrl, -1);
  }
}

async function send_settings(client: QueryClient, baseUrl: string, settings: SettingsRecord, problem: Problem): Promise<string> {
  const reload = () => client.refetchQueries({ queryKey: settings_key(baseUrl) }).catch(() => undefined);
  try {
    const view = read_settings_view(await put_settings(baseUrl, settings), problem);
    client.setQueryData(settings_key(baseUrl), view);
    void client.invalidateQueries({ queryKey: health_query_key(baseUrl) });
    return "";
  } catch (error) {
    if (error instanceof ApiError && error.code === "settings_changed") {
      await reload();
      return SETTINGS_CHANGED_TEXT;
    }
    // The daemon may still have taken a record it did not answer in time: it is read again before
    // the save ends, so the controls that wait for the save make the next one on its revision rather
    // than have it refused as another device's change. The read is timed out itself.
    if (message_of(error) === NO_ANSWER_TEXT) await reload();
    return message_of(error);
  }
}

export function useComputerSettings(machine: Machine): ComputerSettings {
  const client = useQueryClient();
  const baseUrl = base_url(machine);
  const enabled = baseUrl !== "" && !needs_pairing(machine);
  const name = machine.name;
  const problem = useCallback((text: string) => log(`${name}: ${text}`, "error"), [name]);
  const query = useQuery({
    queryKey: settings_key(baseUrl),
    queryFn: () => read_settings(baseUrl, problem),
    enabled,
    retry: false,
  });
  const saving = useStore(settingsSaves, (s) => (s[baseUrl] ?? 0) > 0);
  const save = useCallback((settings: SettingsRecord): Promise<string> => save_settings(client, baseUrl, settings, problem), [client, baseUrl, problem]);
  return { view: query.data, error: query.error, loading: enabled && query.isPending, saving, save };
}

/** What the tab says when the settings could not be read: a network failure names the computer. */
export function read_error_text(error: unknown, name: string): string {
  return failure_text(error, name);
}
