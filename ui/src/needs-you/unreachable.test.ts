import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LoadedCopy, TurnBundle } from "../history/bridge";
import { UnreachableError } from "../conversations/daemon-requests";
import { ApiError, UnauthorizedError, set_client_hooks } from "../daemon/client";
import { NO_ANSWER_TEXT } from "../daemon/requests";
import { answer_failed_text, get_card_session, pending_in_copy } from "./unreachable";

const turn = (id: string, seq: number, questions: unknown): TurnBundle =>
  ({ task: { id, seq }, messages: [], activities: [], questions }) as unknown as TurnBundle;

const copy_of = (...turns: TurnBundle[]): LoadedCopy => ({ session: { id: "s" }, syncRev: 1, oldest: 1, cursor: null, turns });

const approval = { id: "q2", taskId: "t2", kind: "approval", text: "Delete the build folder?", status: "pending" };

describe("the pending questions of a saved copy", () => {
  it.each([
    ["no copy", null, []],
    ["a copy without turns", copy_of(), []],
    ["a newest turn with its question pending", copy_of(turn("t1", 1, []), turn("t2", 2, [approval])), ["q2"]],
    [
      "a newest turn whose questions were answered, beside a pending one",
      copy_of(turn("t2", 2, [{ id: "q1", status: "answered" }, approval, { id: "q3", status: "pending" }])),
      ["q2", "q3"],
    ],
    ["an older turn's question left pending, the newest with none", copy_of(turn("t1", 1, [{ id: "q1", status: "pending" }]), turn("t2", 2, [approval])), ["q2"]],
    ["an older turn's question left pending, the newest answered", copy_of(turn("t1", 1, [{ id: "q1", status: "pending" }]), turn("t2", 2, [{ id: "q2", status: "expired" }])), []],
    ["questions that are no list", copy_of(turn("t2", 2, { q: approval })), []],
    ["questions stored without them", copy_of(turn("t2", 2, undefined)), []],
    ["entries that are no records or have no text id", copy_of(turn("t2", 2, [null, "q", { id: 7, status: "pending" }, approval])), ["q2"]],
  ])("%s", (_what, copy, ids) => {
    expect(pending_in_copy(copy).map((q) => q.id)).toEqual(ids);
  });

  it("keeps what the card shows of each question", () => {
    expect(pending_in_copy(copy_of(turn("t2", 2, [approval])))).toEqual([approval]);
  });
});

describe("a card's GET /sessions/{id}", () => {
  const BASE = "http://10.0.0.5:7777";
  let answer: (init: RequestInit) => Promise<Response>;

  beforeEach(() => {
    vi.stubGlobal(
      "fetch",
      vi.fn((_url: string, init: RequestInit) => answer(init)),
    );
    set_client_hooks({ token: () => "secret" });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    set_client_hooks({});
  });

  /** A fetch that never answers, and fails as fetch does once its signal aborts. */
  const never = (init: RequestInit) =>
    new Promise<Response>((_, reject) => init.signal?.addEventListener("abort", () => reject(init.signal?.reason)));

  it("reads the answer", async () => {
    answer = async () => Response.json({ session: { id: "s" }, questions: [approval] });
    await expect(get_card_session(BASE, "s")).resolves.toEqual({ session: { id: "s" }, questions: [approval] });
  });

  it.each([
    ["fetch fails", async () => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch"],
    ["no answer comes in time", never, NO_ANSWER_TEXT],
  ])("counts as unreachable when %s", async (_what, fails, message) => {
    answer = fails;
    const error = await get_card_session(BASE, "s", 20).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(UnreachableError);
    expect((error as Error).message).toBe(message);
  });

  it("counts a body cut off by the time-out as no answer, not as an empty conversation", async () => {
    answer = async (init) =>
      new Response(
        new ReadableStream({
          start(controller) {
            controller.enqueue(new TextEncoder().encode('{"session":'));
            init.signal?.addEventListener("abort", () => controller.error(init.signal?.reason));
          },
        }),
        { status: 200 },
      );
    const error = await get_card_session(BASE, "s", 20).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(UnreachableError);
  });

  it.each([
    ["an error answer", async () => Response.json({ error: "Not found", code: "not_found" }, { status: 404 }), ApiError, "Not found"],
    ["a refused token", async () => new Response("{}", { status: 401 }), UnauthorizedError, undefined],
  ])("keeps %s as it is", async (_what, fails, kind, message) => {
    answer = fails;
    const error = await get_card_session(BASE, "s").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(kind);
    expect(error).not.toBeInstanceOf(UnreachableError);
    if (message) expect((error as Error).message).toBe(message);
  });
});

describe("the toast of an answer that failed", () => {
  it.each([
    ["no answer from the computer", new TypeError("Load failed"), "Studio is not reachable. Your answer was not sent."],
    ["the same in Chromium's words", new TypeError("Failed to fetch"), "Studio is not reachable. Your answer was not sent."],
    ["an error answer", new ApiError("Question is not pending", 409, "not_pending"), "Question is not pending"],
    ["something else", "odd", "odd"],
  ])("%s", (_what, error, text) => {
    expect(answer_failed_text(error, "Studio")).toBe(text);
  });
});
