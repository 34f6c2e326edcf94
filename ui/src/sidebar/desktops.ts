import { useQuery } from "@tanstack/react-query";
import { get_desktops } from "../daemon/requests";
import { read_desktops } from "./rows";

export const desktops_query_key = (baseUrl: string) => ["desktops", baseUrl] as const;

/** The selected computer's desktops while it offers them; its "desktop" events keep them current. */
export function useDesktops(baseUrl: string, enabled: boolean) {
  return useQuery({
    queryKey: desktops_query_key(baseUrl),
    queryFn: async () => read_desktops(await get_desktops(baseUrl)),
    enabled: enabled && baseUrl !== "",
  });
}
