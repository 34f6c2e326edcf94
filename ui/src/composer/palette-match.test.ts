import { describe, expect, it } from "vitest";
import { entry_matches, wrap } from "./palette-match";

describe("palette matching", () => {
  const chat = { value: "m1/abc", keywords: "Fix the login @fixer Studio", group: "Conversations" as const };
  it.each([
    ["", true],
    ["login", true],
    ["LOGIN studio", true],
    ["  fix   @fixer ", true],
    ["login laptop", false],
    ["m1/ab", true],
  ])("%j matches the conversation: %s", (query, yes) => expect(entry_matches(chat, query)).toBe(yes));

  it("the Ask entry matches anything", () => {
    expect(entry_matches({ value: "ask", group: "ask" }, "zzz nothing")).toBe(true);
  });

  it.each([
    [0, 3, 0],
    [3, 3, 0],
    [-1, 3, 2],
    [5, 0, 0],
  ])("wraps %d in %d to %d", (i, n, out) => expect(wrap(i, n)).toBe(out));
});
