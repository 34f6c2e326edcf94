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
