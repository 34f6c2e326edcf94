import { useQuery, useQueryClient, type QueryClient, type UseQueryResult } from "@tanstack/react-query";
import type { Machine } from "../stores/app-state";
import { base_url, needs_pairing } from "../pairing/addresses";
import { daemon_fetch } from "./client";
import { ApiError, UnauthorizedError, error_from_body } from "./errors";
import {
  HEALTH_INTERVAL_MS,
  HEALTH_TIMEOUT_MS,
  health_answered,
  health_back,
  health_failed,
  health_interval,
  abandoned,
  on_forget,
  alive_since,
  report_unreachable,
  seen_alive,
  seen_gone,
  set_return_reporter,
  set_unreachable_reporter,
  timeout_reason,
} from "./reachability";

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

/**
 * GET /health, abandoned after `HEALTH_TIMEOUT_MS`: a computer asleep behind a VPN accepts the
 * connection and answers nothing, and a read that never ends would hold every later poll, which
 * joins it, so the computer would read as online for as long as it sleeps.
 */
export async function get_health(base: string, signal?: AbortSignal): Promise<Health> {
  const controller = new AbortController();
  const stop = () => controller.abort(signal?.reason);
  if (signal?.aborted) stop();
  else signal?.addEventListener("abort", stop, { once: true });
  const timer = setTimeout(() => controller.abort(timeout_reason()), HEALTH_TIMEOUT_MS);
  const root = base.endsWith("/") ? base.slice(0, -1) : base;
  try {
    const response = await daemon_fetch(base, `${root}/health`, { signal: controller.signal });
    let text: string;
    try {
      text = await response.text();
    } catch (error) {
      // Cut off halfway (by the time-out, or by a computer that stopped): no answer either, or it
      // would read as online without a feature.
      if (!abandoned(controller.signal)) report_unreachable(base);
      throw error;
    }
    let body: unknown = {};
    try {
      body = JSON.parse(text);
    } catch {
      body = {};
    }
    if (response.status < 200 || response.status > 299) throw error_from_body(body, response.status);
    return body as Health;
  } catch (error) {
    throw controller.signal.aborted && !signal?.aborted ? new Error(NO_HEALTH_ANSWER) : error;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", stop);
  }
}

export const NO_HEALTH_ANSWER = "qeld did not answer in time";

/**
 * Whether a failed Health read means the computer did not answer (no HTTP answer, a cut or a
 * time-out), as opposed to an answer of its own, such as an HTTP error: only silence stops the
 * conversations from being sent to.
 */
export function health_silent(error: unknown): boolean {
  return !(error instanceof ApiError) && !(error instanceof UnauthorizedError);
}

export { HEALTH_INTERVAL_MS };

export function health_query_key(baseUrl: string) {
  return ["health", baseUrl] as const;
}


/** Why each computer's last finished Health read failed, until a read answers or its address is removed. */
const last_failure = new Map<string, unknown>();
on_forget((url) => last_failure.delete(url));

/**
 * One Health read, counted for the back-off of a computer that does not answer. A read that runs
 * out of time while the computer shows life otherwise (a stream reading bytes, a request answered
 * since this read was sent) finds a busy daemon, not a gone one: `previous` (the Health it gave
 * last) stands, so that a turn streaming in is not shown offline with Send held.
 */
export async function read_health(url: string, signal?: AbortSignal, previous?: () => Health | undefined): Promise<Health> {
  const asked = Date.now();
  try {
    const health = await get_health(url, signal);
    health_answered(url);
    health_back(url);
    last_failure.delete(url);
    return health;
  } catch (error) {
    if (!signal?.aborted) {
      const kept = error instanceof Error && error.message === NO_HEALTH_ANSWER && alive_since(url, asked) ? previous?.() : undefined;
      if (kept) {
        health_answered(url);
        seen_alive(url);
        return kept;
      }
      health_failed(url);
      last_failure.set(url, error);
      if (health_silent(error)) seen_gone(url);
    }
    throw error;
  }
}

/**
 * The Health query as its last finished read left it. A query that holds no answer goes back to
 * "pending" each time it is read again, so a computer that has failed and never answered would
 * read as unknown (a blank status, its sidebar block unfolding) for as long as each read of its
 * back-off is on its way, and as offline in between. A computer that has failed stays failed
 * until a read says otherwise; a computer that has answered keeps its answer the same way. A
 * failure of a removed address is forgotten: a computer paired there again is not known yet.
 */
export function last_read(result: UseQueryResult<Health>, url: string): UseQueryResult<Health> {
  if (result.status !== "pending" || result.errorUpdatedAt === 0 || !last_failure.has(url)) return result;
  const error = last_failure.get(url);
  return {
    ...result,
    status: "error",
    error,
    isError: true,
    isLoadingError: true,
    isRefetchError: false,
    isPending: false,
    isLoading: false,
    isInitialLoading: false,
    isRefetching: result.isFetching,
    isSuccess: false,
  } as UseQueryResult<Health>;
}

/**
 * The computer's Health, polled every 30 s while it has an address that does not need pairing,
 * and on a short back-off while it does not answer, so that its return shows within seconds.
 */
export function useHealth(machine: Machine | undefined) {
  const url = machine ? base_url(machine) : "";
  const enabled = !!machine && url !== "" && !needs_pairing(machine);
  const client = useQueryClient();
  const query = useQuery({
    queryKey: health_query_key(url),
    queryFn: ({ signal }) => read_health(url, signal, () => client.getQueryData<Health>(health_query_key(url))),
    enabled,
    refetchInterval: (query) => health_interval(url, query.state.status === "error"),
    refetchIntervalInBackground: true,
    retry: false,
  });
  return last_read(query, url);
}

/**
 * Any request or stream that finds a computer silent reads its Health at once. A read already on
 * its way is joined rather than started again, so a burst of failures cannot keep restarting it
 * before its time-out; a computer already shown offline is left to its back-off.
 */
export function follow_reachability(client: QueryClient): void {
  set_unreachable_reporter((baseUrl) => {
    const key = health_query_key(baseUrl);
    const state = client.getQueryState(key);
    if (!state || state.status === "error") return;
    void client.refetchQueries({ queryKey: key, exact: true }, { cancelRefetch: false });
  });
  // A computer shown offline that answers any request is back: the Health it gave last stands
  // again at once, so the header and the sidebar leave Offline with the view whose request was
  // answered rather than at the next read of the back-off, and it is read afresh. Without an
  // earlier answer there is nothing to show but its next read. A Health that is an answer of the
  // daemon's own (an HTTP error: starting, say) stands until the daemon says otherwise.
  set_return_reporter((baseUrl) => {
    const key = health_query_key(baseUrl);
    const state = client.getQueryState<Health>(key);
    if (!state || state.status !== "error") return;
    if (state.data !== undefined && health_silent(state.error)) {
      health_answered(baseUrl);
      last_failure.delete(baseUrl);
      client.setQueryData<Health>(key, state.data);
    }
    void client.refetchQueries({ queryKey: key, exact: true }, { cancelRefetch: false });
  });
}
