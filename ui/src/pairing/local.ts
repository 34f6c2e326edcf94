import { useQuery } from "@tanstack/react-query";
import { local_status } from "../bridge/preview";

/** This computer's daemon status, shared by every view that asks; absent in the browser preview. */
export function useLocalStatus() {
  return useQuery({
    queryKey: ["local-status"],
    queryFn: local_status,
    staleTime: 5000,
    retry: false,
  });
}
