import { describe, expect, it } from "vitest";
import { ApiError, failure_text } from "./errors";

describe("a failed request in words", () => {
  it.each([
    ["WebKit's network error", new TypeError("Load failed"), "Studio Mac", "Nothing was changed.", "Studio Mac is not reachable. Nothing was changed."],
    ["Chromium's network error", new TypeError("Failed to fetch"), "Studio Mac", "", "Studio Mac is not reachable."],
    ["a time-out", new DOMException("signal timed out", "TimeoutError"), "Studio Mac", "Nothing was changed.", "Studio Mac is not reachable. Nothing was changed."],
    ["no name known", new TypeError("Load failed"), "", "", "The computer is not reachable."],
    ["an answer of the daemon", new ApiError("That handle is taken", 409, "handle_taken"), "Studio Mac", "Nothing was changed.", "That handle is taken"],
    ["the caller's own abort", new DOMException("The operation was aborted.", "AbortError"), "Studio Mac", "", "The operation was aborted."],
    ["anything else", "odd", "Studio Mac", "", "odd"],
  ] as const)("%s", (_name, error, computer, notDone, text) => {
    expect(failure_text(error, computer, notDone)).toBe(text);
  });
});
