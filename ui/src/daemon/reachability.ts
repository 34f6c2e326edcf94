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

let return_reporter: ((baseUrl: string) => void) | null = null;

/** Installed once at start-up: tells Health that the computer answered after it was found silent. */
export function set_return_reporter(next: ((baseUrl: string) => void) | null): void {
  return_reporter = next;
}

/** Something found the daemon at this base URL silent: its Health is read now. */
export function report_unreachable(baseUrl: string): void {
  if (baseUrl === "") return;
  seen_silent(baseUrl);
  reporter?.(strip_slash(baseUrl));
}

// The daemon's return. A stream that found its daemon gone waits in a back-off that grows to 30 s;
// when the daemon answers again (its Health, any request, bytes on any stream), every stream of
// that base URL tries at once, so the events of the time away come in, and a later stop is seen by
// a stream that is open again rather than by the next attempt of one still waiting.

/** Base URLs found silent since they last answered, with when they were first found so. */
const silent = new Map<string, number>();
/** When each base URL last showed life: an answer to a request, or bytes on a stream. */
const alive = new Map<string, number>();
interface Follower {
  retry: (silentSince: number) => void;
  gone?: () => void;
}
const returns = new Map<string, Set<Follower>>();

/** The daemon at this base URL gave no answer to something. */
export function seen_silent(baseUrl: string): void {
  const url = strip_slash(baseUrl);
  if (baseUrl !== "" && !silent.has(url)) silent.set(url, Date.now());
}

/**
 * A stream of the daemon at this base URL read bytes: it runs. Evidence for its Health, but no
 * return: a stream that fails for reasons of its own while another one reads would otherwise be
 * woken at the other's pace.
 */
export function stream_read(baseUrl: string): void {
  alive.set(strip_slash(baseUrl), Date.now());
}

/** The daemon at this base URL answered a request: it runs, and streams waiting for it try now. */
export function seen_alive(baseUrl: string): void {
  const url = strip_slash(baseUrl);
  alive.set(url, Date.now());
  const since = silent.get(url);
  if (since === undefined) return;
  silent.delete(url);
  returned(url, since);
}

/**
 * Returns that follow each other closely are told at Health's back-off pace, unless Health itself
 * answered. A return sets off reads (streams opened again, Health, the lists); a daemon that fails
 * one of them at once while it answers the others (its Health refused behind a proxy, say) would
 * otherwise be found silent and back again by its own reads, over and over, without a wait. A
 * return that comes a while after the last one, or that Health's own answer confirms, is told at
 * once, so a computer that comes and goes has its streams back each time it is.
 */
interface Pace {
  /** When the last return was told (a monotonic clock: a clock set back must not stall them). */
  at: number;
  /** How long after it the next may be told. */
  wait: number;
  /** A return waiting for its turn, with when its latest silence began. */
  timer?: ReturnType<typeof setTimeout>;
  since?: number;
}
const paces = new Map<string, Pace>();
/** Returns further apart than this are told at once. */
export const RETURN_CALM_MS = 30_000;

function returned(url: string, since: number): void {
  const now = performance.now();
  const pace = paces.get(url);
  if (pace?.timer !== undefined) {
    // A later silence may have cut what an earlier one did not: the streams go by the latest.
    pace.since = Math.max(pace.since ?? since, since);
    return;
  }
  if (!pace || now - pace.at >= RETURN_CALM_MS) {
    paces.set(url, { at: now, wait: 0 });
    return tell_return(url, since);
  }
  const wait = pace.wait === 0 ? OFFLINE_FIRST_MS : Math.min(pace.wait * 2, OFFLINE_MAX_MS);
  if (now >= pace.at + wait) {
    paces.set(url, { at: now, wait });
    return tell_return(url, since);
  }
  pace.since = since;
  pace.timer = setTimeout(() => {
    const from = pace.since ?? since;
    const again = silent.get(url);
    if (again !== undefined) {
      // Found silent again meanwhile: its next answer tells the return, and its turn has come.
      paces.set(url, { at: pace.at, wait: pace.wait });
      return;
    }
    paces.set(url, { at: performance.now(), wait });
    tell_return(url, from);
  }, pace.at + wait - now);
}

/**
 * Health itself answered: the computer is back for sure, so a return waiting for its turn is told
 * now, and the next one after a silence is told at once too.
 */
export function health_back(baseUrl: string): void {
  const url = strip_slash(baseUrl);
  const pace = paces.get(url);
  if (!pace) return;
  clearTimeout(pace.timer);
  // No pace kept: the next return is told at once, as after a calm.
  paces.delete(url);
  if (pace.timer !== undefined) tell_return(url, pace.since ?? Date.now());
}

function tell_return(url: string, since: number): void {
  return_reporter?.(url);
  for (const follower of [...(returns.get(url) ?? [])]) follower.retry(since);
}

/**
 * The Health of the daemon at this base URL got no answer: it is away again, and the streams that
 * follow its return are told, so that they may be woken by its next return.
 */
export function seen_gone(baseUrl: string): void {
  for (const follower of [...(returns.get(strip_slash(baseUrl)) ?? [])]) follower.gone?.();
}

/** Whether the daemon at this base URL showed life at or after `since` (a `Date.now()` time). */
export function alive_since(baseUrl: string, since: number): boolean {
  return (alive.get(strip_slash(baseUrl)) ?? -Infinity) >= since;
}

/**
 * Calls `retry` whenever the daemon at this base URL answers after it was found silent, with when
 * it was first found so, and `gone` whenever its Health finds it silent; gives the unsubscribe.
 */
export function follow_return(baseUrl: string, retry: (silentSince: number) => void, gone?: () => void): () => void {
  const url = strip_slash(baseUrl);
  let set = returns.get(url);
  if (!set) returns.set(url, (set = new Set()));
  const follower: Follower = { retry, gone };
  set.add(follower);
  return () => {
    set.delete(follower);
    if (set.size === 0 && returns.get(url) === set) returns.delete(url);
  };
}

const forgetters = new Set<(baseUrl: string) => void>();

/** What others keep per base URL goes with the address too: `forget` is called with it when it is removed. */
export function on_forget(forget: (baseUrl: string) => void): void {
  forgetters.add(forget);
}

/** A removed address: what was counted of it must not weigh on a computer paired there later. */
export function forget_reachability(baseUrl: string): void {
  const url = strip_slash(baseUrl);
  failures.delete(url);
  silent.delete(url);
  alive.delete(url);
  clearTimeout(paces.get(url)?.timer);
  paces.delete(url);
  for (const forget of forgetters) forget(url);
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
