import { describe, expect, it } from "vitest";
import { blocks_of, type Turn } from "./transcript";

const numbered = (seq: number): Turn => ({ key: `t${seq}`, task: { id: `t${seq}`, seq, status: "succeeded" }, items: [] });
const unnumbered = (key: string): Turn => ({ key, items: [] });
const shape = (turns: Turn[], previous = new Map()) => blocks_of(turns, previous).map((b) => [b.key, b.turns.map((t) => t.key)]);
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => numbered(from + i));

describe("blocks of turns", () => {
  it("cuts turns by their number, so a turn keeps its block when older turns arrive above it", () => {
    const newest = shape(range(20, 40));
    expect(newest.map(([key]) => key)).toEqual(["b1", "b2"]);
    const withOlder = shape(range(5, 40));
    expect(withOlder.map(([key]) => key)).toEqual(["b0", "b1", "b2"]);
    // The newest block is the same turns either way; the one cut short fills up.
    expect(withOlder.at(-1)).toEqual(newest.at(-1));
    expect((withOlder[1]![1] as string[]).length).toBe(16);
  });

  it("keeps a block that holds the same turns, and makes a new one when a turn changes", () => {
    const turns = range(1, 20);
    const first = blocks_of(turns, new Map());
    const previous = new Map(first.map((b) => [b.key, b]));
    const changed = [...turns.slice(0, 19), { ...turns[19]!, task: { ...turns[19]!.task!, status: "running" } }];
    const next = blocks_of(changed, previous);
    expect(next[0]).toBe(first[0]);
    expect(next[1]).not.toBe(first[1]);
  });

  it.each([
    ["turns without numbers fill blocks of 16 after the numbered ones", [...range(1, 2), ...Array.from({ length: 20 }, (_, i) => unnumbered(`x${i}`))], [["b0", 16], ["b:x14", 6]]],
    ["a numbered turn out of order starts a block of its own, never one with a key in use", [...range(1, 3), numbered(40), numbered(2)], [["b0", 3], ["b2", 1], ["b:t2", 1]]],
    ["turns before any numbered one", [unnumbered("a"), ...range(1, 2)], [["b:a", 1], ["b0", 2]]],
  ] as const)("%s", (_what, turns, expected) => {
    expect(shape([...turns]).map(([key, keys]) => [key, keys.length])).toEqual(expected);
  });
});
