import { ApiError, UnauthorizedError, error_from_body } from "./errors";
import { abandoned, follow_return, report_unreachable, seen_alive, stream_read } from "./reachability";

// The one road to the daemons: the pairing token of the base URL on every request, redirects
// refused, a 401 turned into "pairing needed", and error bodies turned into ApiError.

export interface ClientHooks {
  token?: (baseUrl: string) => string | undefined;
  /** Told of a 401 with the token the refused request carried (none when it carried none). */
  unauthorized?: (baseUrl: string, sent: string | undefined) => void;
}

const hooks: ClientHooks = {};

/** Installed once at start-up; until then no token is sent and a 401 only raises the error. */
export function set_client_hooks(next: ClientHooks): void {
  hooks.token = next.token;
  hooks.unauthorized = next.unauthorized;
}

function strip_slash(baseUrl: string): string {
  return baseUrl.endsWith("/") ? baseUrl.slice(0, -1) : baseUrl;
}

/** A copy of the headers with the bearer token of the base URL, and that token, when there is one. */
export function credential(baseUrl: string, headers?: HeadersInit): { headers: Headers; token: string | undefined } {
  const out = new Headers(headers);
  const token = hooks.token?.(strip_slash(baseUrl)) || undefined;
  if (token) out.set("Authorization", `Bearer ${token}`);
  return { headers: out, token };
}

/** A copy of the headers with the bearer token of the base URL, when there is one. */
export function auth_headers(baseUrl: string, headers?: HeadersInit): Headers {
  return credential(baseUrl, headers).headers;
}

/**
 * A 401 from the base URL for a request that carried `sent`: a pairing made while the request was
 * out replaces the token, and the refusal of the old one must not undo it.
 */
export function notify_unauthorized(baseUrl: string, sent: string | undefined): void {
  hooks.unauthorized?.(strip_slash(baseUrl), sent);
}

/** Sends a request with the credential and without following redirects. */
export async function daemon_fetch(baseUrl: string, url: string, init: RequestInit = {}): Promise<Response> {
  const { headers, token } = credential(baseUrl, init.headers);
  let response: Response;
  try {
    response = await fetch(url, { ...init, headers, redirect: "error" });
  } catch (error) {
    // No answer at all: the computer may be gone, and the views learn it from its Health.
    if (!abandoned(init.signal)) report_unreachable(baseUrl);
    throw error;
  }
  seen_alive(baseUrl);
  if (response.status === 401) {
    notify_unauthorized(baseUrl, token);
    throw new UnauthorizedError();
  }
  return response;
}

async function read_json_body(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return {};
  }
}

export async function api_error(response: Response): Promise<ApiError> {
  return error_from_body(await read_json_body(response), response.status);
}

/** A JSON request to a daemon; statuses outside 200-299 fail with ApiError. */
export async function daemon_json<T = unknown>(baseUrl: string, path: string, init: RequestInit = {}): Promise<T> {
  const response = await daemon_fetch(baseUrl, strip_slash(baseUrl) + path, init);
  const body = await read_json_body(response);
  if (response.status < 200 || response.status > 299) throw error_from_body(body, response.status);
  return body as T;
}

/** A JSON body for daemon_json. */
export function json_body(method: string, body: unknown): RequestInit {
  return { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
}

export interface StreamOptions {
  headers: () => Headers;
  onUnauthorized: () => void;
  onDropped: () => void;
  onAlive: () => void;
  idleMs: number;
  followReturn: (retryNow: (silentSince?: number) => void, gone: () => void) => () => void;
}

/**
 * How long an event stream attempt may wait for its answer, and the least an open stream that has
 * shown keep-alive comments may stay silent: a daemon that sends them every 15 s and has sent
 * nothing for about twice that no longer answers. With Health's own time-out after it a frozen
 * computer reads offline within 40 s however its last keep-alive fell; a daemon that sends them less
 * often is given twice its own longest gap.
 */
export const STREAM_IDLE_MS = 28_000;

/**
 * Credential headers, the 401 hook, the silence rule and the daemon's comings and goings for event
 * streams to a base URL.
 */
export function stream_options(baseUrl: string): StreamOptions {
  // A stream has one attempt out at a time: its 401 answers the headers built last.
  let sent: string | undefined;
  return {
    headers: () => {
      const built = credential(baseUrl);
      sent = built.token;
      return built.headers;
    },
    onUnauthorized: () => notify_unauthorized(baseUrl, sent),
    onDropped: () => report_unreachable(baseUrl),
    onAlive: () => stream_read(baseUrl),
    idleMs: STREAM_IDLE_MS,
    followReturn: (retryNow, gone) => follow_return(baseUrl, retryNow, gone),
  };
}

export { ApiError, UnauthorizedError };
