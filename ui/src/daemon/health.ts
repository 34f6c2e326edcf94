import { useQuery } from "@tanstack/react-query";
import type { Machine } from "../stores/app-state";
import { base_url, needs_pairing } from "../pairing/addresses";
import { daemon_json } from "./client";

export interface HealthCheck {
  ok: boolean;
  unknown?: boolean;
  detail?: string;
}

export interface Runner {
  name: string;
  available: boolean;
  default?: boolean;
  label?: string;
  /** Attachments allowed; absent means allowed. */
  images?: boolean;
  models?: string[];
  efforts?: string[];
  defaultModel?: string;
  defaultEffort?: string;
  /** Accepts additions to a running turn. */
  steer?: boolean;
}

export interface Health {
  apiVersion: number;
  version: string;
  features: string[];
  checks?: Record<string, HealthCheck>;
  agents?: unknown;
  runners?: Runner[];
  runner?: string;
  workdir?: string;
  claudeWorkdir?: string;
  maintenance?: unknown;
  screenUse?: unknown[];
  loginStartup?: unknown;
  listen?: unknown;
  [key: string]: unknown;
}

/** A daemon feature is used only when it is known, speaks API 3 or later and names the feature. */
export function has_feature(health: Health | null | undefined, feature: string): boolean {
  if (!health) return false;
  return (
    typeof health.apiVersion === "number" &&
    health.apiVersion >= 3 &&
    Array.isArray(health.features) &&
    health.features.includes(feature)
  );
}

export const get_health = (base: string, signal?: AbortSignal) => daemon_json<Health>(base, "/health", { signal });

export const HEALTH_INTERVAL_MS = 30_000;

export function health_query_key(baseUrl: string) {
  return ["health", baseUrl] as const;
}


/** The computer's Health, polled every 30 s while it has an address that does not need pairing. */
export function useHealth(machine: Machine | undefined) {
  const url = machine ? base_url(machine) : "";
  const enabled = !!machine && url !== "" && !needs_pairing(machine);
  return useQuery({
    queryKey: health_query_key(url),
    queryFn: ({ signal }) => get_health(url, signal),
    enabled,
    refetchInterval: HEALTH_INTERVAL_MS,
    refetchIntervalInBackground: true,
    retry: false,
  });
}
