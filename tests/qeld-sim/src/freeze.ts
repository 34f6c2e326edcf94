import type { ServerResponse } from "node:http";

// A daemon stopped as by SIGSTOP (a sleeping computer behind a VPN): the kernel still takes
// connections and their bytes, but the process runs nothing. Requests wait here in the order they
// came, what the streams would have sent waits beside them, and the agent's timers wait for the
// process to run again. A thaw plays it all out in that order, as the woken process would.

/** A daemon request read while the process was stopped. */
export interface WaitingRequest {
  /** Handles it, whether or not its client is still there. */
  dispatch(): void;
  /** Cuts its connection without handling it (the process that read it is gone). */
  cut(): void;
}

export class Freeze {
  private phase: "running" | "frozen" | "thawing" = "running";
  /** Counts thaws, so that a thaw that was frozen again stops playing out. */
  private thaws = 0;
  private waiting: WaitingRequest[] = [];
  private backlog = new Map<ServerResponse, string[]>();
  private sleepers: (() => void)[] = [];

  get frozen(): boolean {
    return this.phase === "frozen";
  }

  /** Whether a new request has to queue: while stopped, and while what came then is handled. */
  get holding(): boolean {
    return this.phase !== "running";
  }

  queue(request: WaitingRequest): void {
    this.waiting.push(request);
  }

  /** Resolves at once while the process runs, else once it runs again. */
  awake(): Promise<void> {
    if (this.phase === "running") return Promise.resolve();
    return new Promise<void>((resolve) => this.sleepers.push(resolve));
  }

  /** Writes to an open stream, or keeps it for the thaw. */
  write(res: ServerResponse, text: string): void {
    if (this.phase === "running") {
      res.write(text);
      return;
    }
    const kept = this.backlog.get(res);
    if (kept) kept.push(text);
    else this.backlog.set(res, [text]);
  }

  /** A keep-alive comment: a stopped process sends none, and none are owed when it wakes. */
  ping(res: ServerResponse, text: string): void {
    if (this.phase === "running") res.write(text);
  }

  freeze(): void {
    this.phase = "frozen";
  }

  /**
   * Runs again: the requests that came meanwhile are handled one after the other (each gets a turn
   * of the event loop, so one's work is done before the next starts), then the streams get what
   * was kept for them, then the agent goes on. Resolves when all that is done.
   */
  async thaw(): Promise<void> {
    if (this.phase !== "frozen") return;
    this.phase = "thawing";
    const thaw = ++this.thaws;
    while (this.waiting.length > 0) {
      this.waiting.shift()!.dispatch();
      await new Promise((resolve) => setImmediate(resolve));
      if (thaw !== this.thaws || this.phase !== "thawing") return;
    }
    this.phase = "running";
    for (const [res, texts] of this.backlog) for (const text of texts) res.write(text);
    this.backlog.clear();
    this.wake();
  }

  /** Runs again as a new process: what waited is dropped, the requests' connections cut. */
  discard(): void {
    this.thaws += 1;
    this.phase = "running";
    const cut = this.waiting;
    this.waiting = [];
    for (const request of cut) request.cut();
    this.backlog.clear();
    this.wake();
  }

  private wake(): void {
    const sleepers = this.sleepers;
    this.sleepers = [];
    for (const wake of sleepers) wake();
  }
}
