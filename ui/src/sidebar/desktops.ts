import { useQuery } from "@tanstack/react-query";
import { get_desktops } from "../daemon/requests";
import { read_desktops, type Desktops } from "./rows";

export const desktops_query_key = (baseUrl: string) => ["desktops", baseUrl] as const;

// How many "desktop" events each computer has sent: a list asked for before one of them arrived may
// answer with what the event has since replaced, and would put it back when it lands.
const events_seen = new Map<string, number>();

export function desktop_event_seen(baseUrl: string): void {
  events_seen.set(baseUrl, (events_seen.get(baseUrl) ?? 0) + 1);
}

/**
 * The computer's desktops, asked again while "desktop" events arrive during the asking, so that the
 * list never lands older than an event already applied; a few tries, then the last answer stands.
 */
export async function fetch_desktops(baseUrl: string, ask: (baseUrl: string) => Promise<unknown> = get_desktops): Promise<Desktops> {
  for (let tries = 1; ; tries++) {
    const before = events_seen.get(baseUrl) ?? 0;
    const answer = read_desktops(await ask(baseUrl));
    if ((events_seen.get(baseUrl) ?? 0) === before || tries === 3) return answer;
  }
}

/** The selected computer's desktops while it offers them; its "desktop" events keep them current. */
export function useDesktops(baseUrl: string, enabled: boolean) {
  return useQuery({
    queryKey: desktops_query_key(baseUrl),
    queryFn: () => fetch_desktops(baseUrl),
    enabled: enabled && baseUrl !== "",
  });
}
