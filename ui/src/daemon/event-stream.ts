import { SseParser, type StreamEvent } from "./sse-parser";

export type { StreamEvent };

export interface EventStreamOptions {
  /** Headers for each new connection attempt. */
  headers?: () => HeadersInit;
  /** Query parameter that carries the last event id on a reconnect. */
  resumeParam?: string;
  /** First reconnect delay in ms. */
  retry?: number;
  /** Largest reconnect delay in ms. */
  maxRetry?: number;
  onUnauthorized?: () => void;
  /** Told of every failure that got no answer from the daemon: a refused connection, a cut or silent stream. */
  onDropped?: () => void;
  /** Told of every sign of life: an answer to an attempt, and every chunk the stream reads. */
  onAlive?: () => void;
  /**
   * Longest wait for an attempt's answer, and the shortest silence of an open stream that counts
   * as dropped. An open stream heeds silence only once comments (keep-alives) repeated on one of its
   * connections, since a daemon that sends none, or only a greeting, may well be quiet this long
   * while it runs; its limit then grows to twice the longest gap it saw between comments or events,
   * so a daemon that sends them less often is not taken for gone between two of them.
   */
  idleMs?: number;
  /**
   * Subscribes to the daemon's return after it was seen unreachable, with what to call then, and
   * with what to call when it is found silent again; gives what ends the subscription (called
   * when the stream closes).
   */
  followReturn?: (retryNow: (silentSince?: number) => void, gone: () => void) => () => void;
  fetch?: typeof fetch;
}

/**
 * The shortest wait between two connection attempts. A daemon that sends `retry: 0` (or a tiny
 * value) would otherwise have the stream reconnect in a tight loop, since doubling zero stays zero.
 */
export const MIN_RETRY_MS = 250;

/** The longest silence an open stream waits out, however sparse the daemon's keep-alives were. */
export const MAX_IDLE_MS = 120_000;

export const CONNECTING = 0;
export const OPEN = 1;
export const CLOSED = 2;

export class StreamFailure extends Error {
  constructor(
    message: string,
    readonly fatal: boolean,
    /** The daemon gave no answer (network failure, a cut or silent stream), as opposed to an HTTP one. */
    readonly dropped = false,
  ) {
    super(message);
    this.name = "StreamFailure";
  }
}

type Listener = (event: StreamEvent) => void;

/** A server-sent-events client over streaming fetch: credential headers, resume, back-off. */
export class EventStream {
  readonly url: string;
  lastEventId = "";
  readyState: 0 | 1 | 2 = CONNECTING;
  onopen: (() => void) | null = null;
  onerror: ((error: Error) => void) | null = null;

  private readonly listeners = new Map<string, Set<Listener>>();
  /** When the open connection opened (a `Date.now()` time). */
  private openedAt = 0;
  private readonly retry: number;
  private readonly maxRetry: number;
  private readonly fetcher: typeof fetch;
  private abort: AbortController | null = null;
  private wake: (() => void) | null = null;
  /** The daemon has sent comments again and again on some connection of this stream: its silence means something. */
  private keepsAlive = false;
  /** The longest gap seen between two comments or events on one connection, in ms. */
  private longestGap = 0;
  /** The delay the daemon asked for with a `retry` field, once it did: the first one after a wake. */
  private serverRetry: number | undefined;
  /** The next wait starts again from the first delay. */
  private fresh = false;
  /** The running attempt is given up to try again at once; it is no failure. */
  private restarting = false;
  /** The running attempt has its answer: it is no longer one that may never get one. */
  private answered = false;
  /**
   * Woken by the daemon's return, and the daemon not found away since: a stream that fails for
   * reasons of its own while its daemon answers everything else is left to its back-off rather
   * than woken again at every answer. Opening does not re-arm it: a daemon that ends each stream as
   * it opens would otherwise have every drop ask Health, and every answer wake the stream, in a
   * loop without a wait. An open stream is renewed by a return whatever this says: its connection
   * is given up by the stream itself, which asks nothing of Health, so that cannot loop.
   */
  private woken = false;
  private unfollow: (() => void) | null = null;

  constructor(
    url: string,
    private readonly options: EventStreamOptions = {},
  ) {
    this.url = url;
    this.retry = Math.max(MIN_RETRY_MS, options.retry ?? 1000);
    this.maxRetry = Math.max(this.retry, options.maxRetry ?? 30_000);
    this.fetcher = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.unfollow =
      options.followReturn?.(
        (silentSince) => this.retryNow(silentSince),
        () => this.gone(),
      ) ?? null;
    void this.run();
  }

  get closed(): boolean {
    return this.readyState === CLOSED;
  }

  addEventListener(type: string, listener: Listener): void {
    let set = this.listeners.get(type);
    if (!set) this.listeners.set(type, (set = new Set()));
    set.add(listener);
  }

  removeEventListener(type: string, listener: Listener): void {
    this.listeners.get(type)?.delete(listener);
  }

  close(): void {
    if (this.closed) return;
    this.readyState = CLOSED;
    this.unfollow?.();
    this.unfollow = null;
    this.abort?.abort();
    this.wake?.();
  }

  /**
   * The daemon answers again: a stream that is not open tries at once, with its delay back to the
   * first. Its wait ends, and an attempt still out is given up for a new one, since it may have
   * gone to a computer that was away, on a connection that will never answer. An open stream
   * that has shown no keep-alives starts a new connection too, resuming where it stopped: with no
   * silence rule to heed, nothing else would tell a connection lost while the daemon was away.
   * One that opened after the daemon was found silent (`silentSince`) was made to a daemon that
   * answered, so it is kept: a late failure of an older request would otherwise cost it its
   * connection, and the daemon a second one.
   */
  retryNow(silentSince?: number): void {
    if (this.readyState === OPEN) {
      if (this.keepsAlive || !this.abort || this.abort.signal.aborted) return;
      if (silentSince !== undefined && this.openedAt >= silentSince) return;
      this.woken = true;
      this.restarting = true;
      this.abort.abort();
      return;
    }
    if (this.readyState !== CONNECTING || this.woken) return;
    if (this.wake) {
      this.woken = true;
      this.fresh = true;
      this.wake();
    } else if (this.abort && !this.answered && !this.abort.signal.aborted) {
      this.woken = true;
      this.restarting = true;
      this.abort.abort();
    }
  }

  /**
   * The daemon was found silent again (its Health got no answer): its next return may wake this
   * stream once more. Only a real absence re-arms the wake, so a stream that fails on its own while
   * the daemon answers is not woken at every answer.
   */
  gone(): void {
    this.woken = false;
  }

  /** The address of the next attempt: resumes by query parameter when one is set. */
  target(): string {
    const param = this.options.resumeParam;
    if (!param || this.lastEventId === "") return this.url;
    const url = new URL(this.url, (globalThis as { location?: Location }).location?.href);
    url.searchParams.set(param, this.lastEventId);
    return url.toString();
  }

  private async run(): Promise<void> {
    let delay = this.retry;
    while (!this.closed) {
      const abort = new AbortController();
      this.abort = abort;
      this.answered = false;
      const headers = new Headers(this.options.headers?.());
      headers.set("Accept", "text/event-stream");
      if (this.lastEventId !== "" && !this.options.resumeParam) headers.set("Last-Event-ID", this.lastEventId);

      let failure: StreamFailure;
      // The daemon's silence: a request that gets no answer (a daemon answers the headers at once),
      // or an open stream that keeps alive and hears nothing at all, is given up on, as a frozen
      // computer never closes the connection.
      let silent = false;
      let idle: ReturnType<typeof setTimeout> | undefined;
      const quiet = (ms: number) => {
        clearTimeout(idle);
        idle = setTimeout(() => {
          silent = true;
          abort.abort();
        }, ms);
      };
      const idleMs = this.options.idleMs;
      const heard = () => {
        if (!idleMs) return;
        if (!this.keepsAlive) return clearTimeout(idle);
        quiet(Math.min(MAX_IDLE_MS, Math.max(idleMs, 2 * this.longestGap)));
      };
      if (idleMs) quiet(idleMs);
      try {
        const response = await this.fetcher(this.target(), {
          headers,
          signal: abort.signal,
          cache: "no-store",
          redirect: "error",
        });
        if (this.closed) return;
        this.answered = true;
        clearTimeout(idle);
        this.options.onAlive?.();
        if (response.status === 401) {
          this.close();
          this.options.onUnauthorized?.();
          return;
        }
        if (response.status < 200 || response.status > 299 || !response.body) {
          const retryable = response.status >= 500 || response.status === 429;
          throw new StreamFailure(`HTTP ${response.status}`, !retryable);
        }
        const type = response.headers.get("Content-Type") ?? "";
        if (!type.toLowerCase().startsWith("text/event-stream")) {
          throw new StreamFailure("not an event stream", true);
        }

        this.readyState = OPEN;
        this.openedAt = Date.now();
        delay = this.retry;
        this.onopen?.();
        heard();
        let spoke: number | undefined;
        let signals = 0;
        const parser = new SseParser(this.lastEventId, (event) => this.dispatch(event));
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        for (;;) {
          const { done, value } = await reader.read();
          if (this.closed) return;
          if (done) break;
          this.options.onAlive?.();
          parser.feed(decoder.decode(value, { stream: true }));
          if (this.closed) return;
          this.lastEventId = parser.lastEventId;
          // Never past the largest delay: a daemon asking for a day would leave the stream shut for
          // that long after any failure that is not an absence (an HTTP 503 while it starts again).
          if (parser.retry !== undefined) delay = this.serverRetry = Math.min(this.maxRetry, Math.max(MIN_RETRY_MS, parser.retry));
          if (parser.signals > signals) {
            const now = Date.now();
            if (spoke !== undefined) this.longestGap = Math.max(this.longestGap, now - spoke);
            spoke = now;
            signals = parser.signals;
          }
          if (parser.comments > 1) this.keepsAlive = true;
          heard();
        }
        throw new StreamFailure("stream ended", false, true);
      } catch (error) {
        if (this.closed) return;
        if (this.restarting) {
          this.restarting = false;
          this.fresh = false;
          delay = this.first();
          this.readyState = CONNECTING;
          continue;
        }
        failure = silent
          ? new StreamFailure("no data from the daemon", false, true)
          : error instanceof StreamFailure
            ? error
            : new StreamFailure(error instanceof Error ? error.message : String(error), false, true);
      } finally {
        clearTimeout(idle);
      }

      if (failure.fatal) {
        this.close();
        this.onerror?.(failure);
        return;
      }
      this.readyState = CONNECTING;
      if (failure.dropped) this.options.onDropped?.();
      this.onerror?.(failure);
      this.fresh = false;
      await this.sleep(delay);
      delay = this.fresh ? this.first() : Math.min(delay * 2, this.maxRetry);
      this.fresh = false;
    }
  }

  /** The delay to start again from: the daemon's own when it asked for one. */
  private first(): number {
    return this.serverRetry ?? this.retry;
  }

  private dispatch(event: StreamEvent): void {
    if (this.closed) return;
    this.lastEventId = event.lastEventId;
    const listeners = this.listeners.get(event.type);
    if (!listeners) return;
    for (const listener of [...listeners]) {
      if (this.closed) return;
      try {
        listener(event);
      } catch (error) {
        console.error("event listener failed", error);
      }
    }
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => {
      if (this.closed) return resolve();
      const timer = setTimeout(done, ms);
      const self = this;
      function done() {
        clearTimeout(timer);
        self.wake = null;
        resolve();
      }
      this.wake = done;
    });
  }
}
