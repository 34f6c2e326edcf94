// Whether a computer answers has one source: its Health query. Everything else that finds a
// computer silent (a request without an answer, a stream that dropped or went quiet) only asks
// Health at once, so the header, the sidebar, the transcript and the composer change together
// instead of one of them waiting for the next poll.

const strip_slash = (baseUrl: string) => (baseUrl.endsWith("/") ? baseUrl.slice(0, -1) : baseUrl);

let reporter: ((baseUrl: string) => void) | null = null;

/** Installed once at start-up: asks the computer's Health again. */
export function set_unreachable_reporter(next: ((baseUrl: string) => void) | null): void {
  reporter = next;
}

/** Something found the daemon at this base URL silent: its Health is read now. */
export function report_unreachable(baseUrl: string): void {
  if (baseUrl !== "") reporter?.(strip_slash(baseUrl));
}

/**
 * How long a Health read may take: a computer that accepts connections and answers nothing is
 * offline. With the 30 s interval, one that froze just after answering reads offline by the next
 * poll alone within 38 s, whether or not a stream noticed first.
 */
export const HEALTH_TIMEOUT_MS = 8_000;
/** Health's interval while the computer answers. */
export const HEALTH_INTERVAL_MS = 30_000;
/** While it does not, Health is read after 2, 4, 8 and then every 12 s, so its return shows within seconds and within 15 s at most. */
export const OFFLINE_FIRST_MS = 2_000;
export const OFFLINE_MAX_MS = 12_000;

/** Failed Health reads in a row, per base URL. */
const failures = new Map<string, number>();

export function health_failed(baseUrl: string): void {
  failures.set(baseUrl, (failures.get(baseUrl) ?? 0) + 1);
}

export function health_answered(baseUrl: string): void {
  failures.delete(baseUrl);
}

/** The wait before the next Health read: the interval while it answers, the back-off while it does not. */
export function health_interval(baseUrl: string, failing: boolean): number {
  const n = failures.get(baseUrl) ?? 0;
  if (!failing || n === 0) return HEALTH_INTERVAL_MS;
  return Math.min(OFFLINE_FIRST_MS * 2 ** (n - 1), OFFLINE_MAX_MS);
}

/**
 * A request given up on by its own caller (a view that went away, a newer attempt) says nothing
 * about the computer; one that failed on the network or ran out of time does.
 */
export function abandoned(signal: AbortSignal | null | undefined): boolean {
  if (!signal?.aborted) return false;
  const reason = signal.reason as { name?: unknown } | undefined;
  return reason?.name !== "TimeoutError";
}

/** An abort reason that counts as the daemon's silence, as `AbortSignal.timeout` gives. */
export function timeout_reason(): DOMException {
  return new DOMException("qeld did not answer in time", "TimeoutError");
}
