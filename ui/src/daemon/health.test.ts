import { describe, expect, it } from "vitest";
import { has_feature, type Health } from "./health";

const health = (apiVersion: unknown, features: unknown) => ({ apiVersion, version: "1", features }) as Health;

describe("has_feature", () => {
  it.each([
    { label: "unknown health", h: undefined, expected: false },
    { label: "null health", h: null, expected: false },
    { label: "api 2 naming it", h: health(2, ["events"]), expected: false },
    { label: "api 3 naming it", h: health(3, ["events", "queue"]), expected: true },
    { label: "api 4 naming it", h: health(4, ["events"]), expected: true },
    { label: "api 3 without it", h: health(3, ["queue"]), expected: false },
    { label: "api 3, features missing", h: health(3, undefined), expected: false },
    { label: "api as text", h: health("3", ["events"]), expected: false },
  ])("$label → $expected", ({ h, expected }) => {
    expect(has_feature(h, "events")).toBe(expected);
  });
});
