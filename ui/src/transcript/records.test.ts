import { describe, expect, it } from "vitest";
import { appLog } from "../bridge/app-log";
import { object_of, objects_of, text_of, texts_of } from "./records";

describe("reading the fields of the daemon's records", () => {
  it.each([
    ["a text", "yes", "yes"],
    ["absent", undefined, ""],
    ["a number", 42, ""],
    ["an object", { text: "x" }, ""],
  ])("a text field that is %s reads %j", (_what, value, text) => expect(text_of(value, "t")).toBe(text));

  it.each([
    ["a list of texts", ["a", "b"], ["a", "b"]],
    ["absent", undefined, []],
    ["a text", "up1", []],
    ["a list with odd entries", ["a", 1, null, "b"], ["a", "b"]],
  ])("a list of texts that is %s reads %j", (_what, value, list) => expect(texts_of(value, "l")).toEqual(list));

  it("keeps objects and lists of objects, and nothing else", () => {
    expect(object_of({ a: 1 }, "o")).toEqual({ a: 1 });
    expect(object_of("a=1", "o")).toEqual({});
    expect(object_of([1], "o")).toEqual({});
    expect(objects_of([{ path: "a" }, "b", [1]], "os")).toEqual([{ path: "a" }]);
  });

  it("says once per field and kind that a value was left out", () => {
    appLog.clear();
    text_of(1, "a question's text");
    text_of(2, "a question's text");
    text_of({}, "a question's text");
    text_of(undefined, "a question's text");
    expect(appLog.state.map((l) => l.text)).toEqual(["qeld sent a question's text as number; it is shown as empty", "qeld sent a question's text as object; it is shown as empty"]);
  });
});
