export const UNAUTHORIZED_MESSAGE =
  "This device needs to be paired again. Run qeld link on the computer and paste the new link in Settings.";

export class UnauthorizedError extends Error {
  constructor() {
    super(UNAUTHORIZED_MESSAGE);
    this.name = "UnauthorizedError";
  }
}

export class ApiError extends Error {
  readonly status: number;
  declare readonly code?: string;
  constructor(message: string, status: number, code?: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    if (code !== undefined) this.code = code;
  }
}

/** The error of a daemon answer body {error, code}; an unreadable body counts as empty. */
export function error_from_body(body: unknown, status: number): ApiError {
  const record = typeof body === "object" && body !== null ? (body as Record<string, unknown>) : {};
  const message = typeof record.error === "string" && record.error !== "" ? record.error : `HTTP ${status}`;
  const code = typeof record.code === "string" && record.code !== "" ? record.code : undefined;
  return new ApiError(message, status, code);
}

/**
 * A failed request in words: one that got no answer at all (the web view's own network error, a
 * time-out) names the computer that could not be reached, with what did not happen; an answer the
 * daemon gave keeps its own text.
 */
export function failure_text(error: unknown, name: string, notDone = ""): string {
  const silent = error instanceof TypeError || (error instanceof DOMException && error.name === "TimeoutError");
  if (silent) return `${name || "The computer"} is not reachable.${notDone ? ` ${notDone}` : ""}`;
  return error instanceof Error ? error.message : String(error);
}
