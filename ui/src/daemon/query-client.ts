import { QueryClient } from "@tanstack/react-query";

export const FRESH_FOR_MS = 5000;

/**
 * The one query cache of the page. Every default is spelled out, so a library upgrade cannot
 * change how often daemons are asked. Queries that poll, keep data longer or must not retry say so
 * where they are defined.
 */
export function create_query_client(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: FRESH_FOR_MS,
        refetchOnWindowFocus: false,
        refetchOnReconnect: true,
        refetchOnMount: true,
        refetchInterval: false,
        retry: 2,
        retryDelay: (attempt) => Math.min(1000 * 2 ** attempt, 8000),
      },
      mutations: { retry: false },
    },
  });
}
