import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { ApiError } from "../daemon/errors";
import { health_query_key } from "../daemon/health";
import { get_settings, put_settings } from "../daemon/requests";
import { base_url, needs_pairing } from "../pairing/addresses";
import type { Machine } from "../stores/app-state";
import { log } from "../bridge/app-log";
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
  /** Saves a whole record; gives the text to show, empty on success. */
  save(settings: SettingsRecord): Promise<string>;
}

export function useComputerSettings(machine: Machine): ComputerSettings {
  const client = useQueryClient();
  const baseUrl = base_url(machine);
  const enabled = baseUrl !== "" && !needs_pairing(machine);
  const query = useQuery({
    queryKey: settings_key(baseUrl),
    queryFn: async () => read_settings_view(await get_settings(baseUrl), (text) => log(`${machine.name}: ${text}`, "error")),
    enabled,
    retry: false,
  });
  const save = useCallback(
    async (settings: SettingsRecord): Promise<string> => {
      try {
        const view = read_settings_view(await put_settings(baseUrl, settings), (text) => log(`${machine.name}: ${text}`, "error"));
        client.setQueryData(settings_key(baseUrl), view);
        void client.invalidateQueries({ queryKey: health_query_key(baseUrl) });
        return "";
      } catch (error) {
        if (error instanceof ApiError && error.code === "settings_changed") {
          await client.refetchQueries({ queryKey: settings_key(baseUrl) }).catch(() => undefined);
          return SETTINGS_CHANGED_TEXT;
        }
        return message_of(error);
      }
    },
    [client, baseUrl, machine.name],
  );
  return { view: query.data, error: query.error, loading: enabled && query.isPending, save };
}

/** What the tab says when the settings could not be read: a network failure names the computer. */
export function read_error_text(error: unknown, name: string): string {
  return error instanceof TypeError ? `${name} is not reachable.` : message_of(error);
}
