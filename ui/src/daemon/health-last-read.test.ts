import { afterEach, describe, expect, it } from "vitest";
import { QueryClient, QueryObserver, type UseQueryResult } from "@tanstack/react-query";
import { health_query_key, health_silent, last_read, read_health, type Health } from "./health";
import { ApiError } from "./errors";
import { forget_reachability, health_answered } from "./reachability";
import { loopback, reply, settle, type Held, type Loopback } from "./loopback";

// What the header, the sidebar and the binding read of a computer's Health while its next read is
// on its way: what the last finished read found, never a blank "not known yet" in between.

const HEALTH = { apiVersion: 3, version: "1", features: [] };

let server: Loopback | null = null;
let client: QueryClient | null = null;
let stop = () => {};
afterEach(async () => {
  stop();
  client?.clear();
  await server?.close();
  server = null;
});

type Read = "answer" | "503" | "cut" | "held";

/** A computer whose reads go as `script` says, one entry per read, and its Health as views keep it. */
async function watched(script: Read[]) {
  server = await loopback((held: Held, i: number) => {
    const read = script[i] ?? "held";
    if (read === "answer") reply(held, 200, HEALTH);
    else if (read === "503") reply(held, 503, { error: "starting" });
    else if (read === "cut") held.req.socket.destroy();
  });
  const url = server.url;
  health_answered(url);
  client = new QueryClient();
  const observer = new QueryObserver(client, {
    queryKey: health_query_key(url),
    queryFn: ({ signal }) => read_health(url, signal),
    retry: false,
  });
  stop = observer.subscribe(() => {});
  const raw = () => observer.getCurrentResult() as UseQueryResult<Health>;
  const seen = () => last_read(raw(), url);
  const idle = () => settle(() => raw().fetchStatus === "idle", "the read to end");
  const next = async () => {
    const reads = server!.seen.length;
    void observer.refetch();
    await settle(() => server!.seen.length === reads + 1, "the next read to reach the computer");
  };
  return { raw, seen, idle, next };
}

describe("a computer's Health while its next read is on its way", () => {
  it.each([
    { label: "did not answer (a cut connection)", first: "cut" as Read, silent: true },
    { label: "answered an HTTP error", first: "503" as Read, silent: false },
  ])("after a first read that $label, it stays failed, with that failure, until a read answers", async ({ first, silent }) => {
    const h = await watched([first, "held", "answer"]);
    await h.idle();
    const failed = h.seen();
    expect(failed.status).toBe("error");
    if (first === "503") expect(failed.error).toBeInstanceOf(ApiError);

    await h.next();
    // The query itself goes back to "pending" while it holds no answer: this is what is mended.
    expect(h.raw().status).toBe("pending");
    const during = h.seen();
    expect(during).toMatchObject({ status: "error", isError: true, isPending: false, isLoading: false, isFetching: true, data: undefined });
    expect(during.error).toBe(failed.error);
    expect(health_silent(during.error)).toBe(silent);

    reply(server!.seen[1], 200, HEALTH);
    await h.idle();
    expect(h.seen()).toMatchObject({ status: "success", isError: false, data: HEALTH });
  });

  it("is not known yet on its first read after its address was removed and paired again", async () => {
    const h = await watched(["cut", "held"]);
    await h.idle();
    expect(h.seen().status).toBe("error");
    // The views keep the query of the same address: only the failure kept beside it is forgotten.
    forget_reachability(server!.url);
    await h.next();
    expect(h.raw().errorUpdatedAt).not.toBe(0);
    expect(h.seen()).toMatchObject({ status: "pending", isPending: true, isError: false });
  });

  it("is not known yet while the very first read is on its way", async () => {
    const h = await watched(["held"]);
    await settle(() => server!.seen.length === 1, "the first read");
    expect(h.seen()).toMatchObject({ status: "pending", isPending: true, isError: false });
  });

  it.each([
    { label: "answered", reads: ["answer"] as Read[], status: "success" },
    { label: "answered, then failed", reads: ["answer", "cut"] as Read[], status: "error" },
  ])("keeps its last answer as it stands when the computer $label", async ({ reads, status }) => {
    const h = await watched(reads);
    await h.idle();
    for (let i = 1; i < reads.length; i++) {
      await h.next();
      await h.idle();
    }
    await h.next();
    expect(h.raw().status).toBe(status);
    expect(h.seen()).toBe(h.raw());
    expect(h.seen().data).toEqual(HEALTH);
  });
});
