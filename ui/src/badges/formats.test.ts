import { describe, expect, it } from "vitest";
import { format_compact, format_cost, format_duration, format_relative } from "./formats";
import { agent_colours, agent_label, agent_letter } from "./agents";

const T0 = Date.parse("2026-01-01T00:00:00Z");
const at = (seconds: number) => new Date(T0 + seconds * 1000).toISOString();

describe("format_duration", () => {
  it.each([
    [0, "0s"],
    [59.4, "59s"],
    [59.6, "1m 00s"],
    [61, "1m 01s"],
    [3599, "59m 59s"],
    [3600, "1h 00m"],
    [3600 * 26 + 5 * 60 + 40, "26h 05m"],
    [-30, "0s"],
  ])("%s seconds read %s", (seconds, text) => {
    expect(format_duration(at(0), at(seconds))).toBe(text);
  });

  it.each([
    [undefined, at(5)],
    [at(0), null],
    ["yesterday-ish", at(5)],
    [at(0), ""],
  ])("is empty for a missing or unreadable end (%s, %s)", (from, to) => {
    expect(format_duration(from, to)).toBe("");
  });
});

describe("format_relative", () => {
  it.each([
    [0, "now"],
    [44, "now"],
    [45, "1m"],
    [50, "1m"],
    [59, "1m"],
    [61 * 60, "1h"],
    [23 * 3600 + 3599, "23h"],
    [8 * 86_400, "1w"],
    [29 * 86_400, "4w"],
    [30 * 86_400, "1mo"],
    [400 * 86_400, "1y"],
    [-600, "now"],
  ])("an age of %s seconds reads %s", (age, text) => {
    expect(format_relative(at(0), T0 + age * 1000)).toBe(text);
  });

  it("is empty for a missing or unreadable time", () => {
    expect(format_relative(undefined, T0)).toBe("");
    expect(format_relative("not a time", T0)).toBe("");
  });
});

describe("compact numbers and costs", () => {
  it.each([
    [999, "999"],
    [1234, "1.2K"],
    [15_300, "15.3K"],
    [2_000_000, "2M"],
    [0, "0"],
  ])("%s reads %s", (n, text) => expect(format_compact(n)).toBe(text));

  it.each([
    [0.004, "$0.0040"],
    [0.00999, "$0.0100"],
    [0.01, "$0.01"],
    [1.5, "$1.50"],
    [0, "$0.0000"],
  ])("a cost of %s reads %s", (usd, text) => expect(format_cost(usd)).toBe(text));
});

describe("agents", () => {
  it.each([
    ["codex", "Codex", "X", "#202024", "#3a3a40"],
    ["claude", "Claude Code", "C", "#d97757", "#d97757"],
    ["dsh", "DeepSeek Harness", "D", "#4d6bfe", "#4d6bfe"],
    ["zed", "zed", "Z", "var(--muted-foreground)", "var(--muted-foreground)"],
    [undefined, "Agent", "A", "var(--muted-foreground)", "var(--muted-foreground)"],
    ["toString", "toString", "T", "var(--muted-foreground)", "var(--muted-foreground)"],
  ])("%s shows %s with %s", (runner, label, letter, light, dark) => {
    expect(agent_label(runner)).toBe(label);
    expect(agent_letter(runner)).toBe(letter);
    expect(agent_colours(runner)).toEqual({ light, dark });
  });
});
