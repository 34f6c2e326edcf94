import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeDaemon, answer, turn, until } from "./fake-daemon";
import { DaemonRequests } from "./daemon-requests";
import { CHECK_TURNS, UnconfirmedSends } from "./unconfirmed";

// The records of messages not confirmed follow the computers paired: a removed computer's go, and
// with them the checks still due.

let daemon: FakeDaemon;

beforeEach(async () => {
  // Only the checks' waits are on the fake clock; the requests run over a real socket.
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"], shouldAdvanceTime: true });
  daemon = await new FakeDaemon().start();
  daemon.on("GET /sessions/s/history", { body: answer("s", [turn("s", 1)], { rev: 1 }) });
});
afterEach(async () => {
  vi.useRealTimers();
  await daemon.close();
});

describe("a message not confirmed whose computer is no longer paired", () => {
  it.each([
    ["goes with its next check", ["o"], null, 1],
    ["stays, its next check coming due, while the computer is still paired", ["m", "o"], "Hello", 2],
  ] as const)("%s", async (_what, paired, kept, reads) => {
    const host = { key: "m", binding: 1, history: true, log: () => {}, arrived: () => {}, lost: () => {} };
    const sends = new UnconfirmedSends(host, new DaemonRequests(() => daemon.url, () => 5_000));
    sends.backoff = [60_000];
    const waits = vi.spyOn(globalThis, "setTimeout");
    sends.add({ computer: "m", prompt: "Hello", options: {}, sessionId: "s", known: new Set(["s-t1"]), openings: 0 });
    const checks = () => daemon.requests("GET /sessions/s/history").filter((r) => r.query.limit === String(CHECK_TURNS)).length;
    // The first check found no turn of the message: the next one waits its turn.
    await until(() => checks() === 1 && waits.mock.calls.some((call) => call[1] === 60_000), "the next check due");

    sends.keepOnly(new Set(paired));
    vi.advanceTimersByTime(60_000);
    if (kept !== null) await until(() => checks() === 2, "the check that came due");
    // Time for a read the due check would have sent to reach the daemon.
    else await new Promise((r) => setTimeout(r, 50));
    expect([sends.of("s")?.prompt ?? null, checks()]).toEqual([kept, reads]);
  });
});
