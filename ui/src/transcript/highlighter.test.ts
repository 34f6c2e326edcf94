import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { highlight, RECOLOUR_TRIES, type CodeToken } from "./highlighter";

const CODE = "const answer: number = 42;\nfunction twice(n: number) {\n  return `${n * 2}`;\n}\n";
let reference: CodeToken[][];

beforeAll(async () => {
  // Coloured on a clock that stands still, once the grammar's patterns have been compiled (which
  // alone can take a line past its time on a loaded machine): no line runs out of time.
  await highlight(CODE, "ts");
  const still = Date.now();
  const clock = vi.spyOn(Date, "now").mockReturnValue(still);
  reference = await highlight(CODE, "ts");
  clock.mockRestore();
  expect(reference[0]!.length).toBeGreaterThan(3);
});

afterEach(() => vi.restoreAllMocks());

/**
 * A clock that, as read by the tokenizer, leaps a second at each of its first `leaps` readings
 * (all of them when omitted) and then stands still: a machine too busy for those lines.
 */
function busy_clock(leaps = Number.POSITIVE_INFINITY): { readings: () => number } {
  const real = Date.now.bind(Date);
  let now = real();
  let readings = 0;
  vi.spyOn(Date, "now").mockImplementation(() => {
    if (!new Error().stack?.includes("vscode-textmate")) return real();
    readings++;
    if (readings <= leaps) now += 1000;
    return now;
  });
  return { readings: () => readings };
}

const text_of = (lines: CodeToken[][]) => lines.map((line) => line.map((t) => t.content).join("")).join("\n");

describe("colouring a block on a busy machine", () => {
  it("colours a line again that ran out of time while the machine was busy", async () => {
    // The first line's start and its first check of the time: that line runs out at once.
    busy_clock(2);
    expect(await highlight(CODE, "ts")).toEqual(reference);
  });

  it("gives up on lines that run out every time, keeping their text, and holds up no block queued after", async () => {
    const clock = busy_clock();
    const done: string[] = [];
    const slow = highlight(CODE, "ts").then((lines) => (done.push("slow"), lines));
    const other = highlight("plain words", "text").then((lines) => (done.push("other"), lines));
    const [lines] = await Promise.all([slow, other]);
    expect(text_of(lines)).toBe(CODE);
    expect(lines.filter((line) => line.length > 1)).toEqual([]);
    expect(done).toEqual(["other", "slow"]);
    // Tried again, then left: the clock is read twice per line (its start, one check) per try.
    expect(clock.readings() / (2 * 4)).toBe(1 + RECOLOUR_TRIES);
  });
});
