import type { HistoryBridge } from "../history/bridge";
import { message_of } from "./daemon-requests";
import type { Bundle, Session } from "./types";

/** A running turn's offline copy is written at most this often while its events arrive. */
export const SAVE_INTERVAL_MS = 5000;

/**
 * Writes offline copies one at a time, in the order they were asked for. Every write carries the
 * machine key it was queued under and a copy of its data taken when queued, so neither a switch of
 * computer nor a later change of the open conversation can alter what a queued write does.
 */
export class CopyWriter {
  /** The chain of writes; each starts when the previous one has finished. */
  writes: Promise<void> = Promise.resolve();
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly bridge: HistoryBridge,
    private readonly log: (text: string) => void,
  ) {}

  private queue(write: () => Promise<void>, what: "saving" | "removing" | "pruning"): void {
    this.writes = this.writes.then(write).catch((error) => this.log(`${what} the local copy failed: ${message_of(error)}`));
  }

  save(key: string, session: Session, syncRev: number, bundles: Bundle[], replace: boolean, keep: string[]): void {
    const { messages: _messages, ...rest } = session;
    const copy = structuredClone(rest) as Session;
    const copies = structuredClone(bundles);
    this.queue(() => this.bridge.save(key, copy, syncRev, copies, replace, keep), "saving");
  }

  remove(key: string, id: string): void {
    this.queue(() => this.bridge.remove(key, id), "removing");
  }

  prune(key: string, ids: string[]): void {
    const kept = [...ids];
    this.queue(() => this.bridge.prune(key, kept), "pruning");
  }

  /** A throttled save is waiting for its time. */
  get pending(): boolean {
    return this.timer !== null;
  }

  /** Runs `fire` after the save interval unless a throttled save is already waiting. */
  throttle(fire: () => void): void {
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      fire();
    }, SAVE_INTERVAL_MS);
  }

  /** Forgets the waiting throttled save. */
  drop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
