import { ApiError, UnauthorizedError, error_from_body } from "./errors";

// The one road to the daemons: the pairing token of the base URL on every request, redirects
// refused, a 401 turned into "pairing needed", and error bodies turned into ApiError.

export interface ClientHooks {
  token?: (baseUrl: string) => string | undefined;
  unauthorized?: (baseUrl: string) => void;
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

/** A copy of the headers with the bearer token of the base URL, when there is one. */
export function auth_headers(baseUrl: string, headers?: HeadersInit): Headers {
  const out = new Headers(headers);
  const token = hooks.token?.(strip_slash(baseUrl));
  if (token) out.set("Authorization", `Bearer ${token}`);
  return out;
}

export function notify_unauthorized(baseUrl: string): void {
  hooks.unauthorized?.(strip_slash(baseUrl));
}

/** Sends a request with the credential and without following redirects. */
export async function daemon_fetch(baseUrl: string, url: string, init: RequestInit = {}): Promise<Response> {
  const response = await fetch(url, {
    ...init,
    headers: auth_headers(baseUrl, init.headers),
    redirect: "error",
  });
  if (response.status === 401) {
    notify_unauthorized(baseUrl);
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
}

/** Credential headers and the 401 hook for event streams to a base URL. */
export function stream_options(baseUrl: string): StreamOptions {
  return {
    headers: () => auth_headers(baseUrl),
    onUnauthorized: () => notify_unauthorized(baseUrl),
  };
}

export { ApiError, UnauthorizedError };
