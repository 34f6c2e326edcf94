import { describe, expect, it } from "vitest";
import { appLog } from "../bridge/app-log";
import { read_session, read_sessions } from "./session-record";
import { read_queue } from "./requests";

describe("read_session", () => {
  it.each([
    ["a full record", { id: "a", title: "T", waiting: true, pinned: false, updatedAt: "t", extra: 1 }, { id: "a", title: "T", waiting: true, pinned: false, updatedAt: "t", extra: 1 }],
    ["a title that is no text", { id: "a", title: { x: 1 }, status: 3 }, { id: "a" }],
    ["flags that are no booleans", { id: "a", waiting: "yes", archived: 1, pinned: null }, { id: "a", waiting: false, archived: false, pinned: false }],
    ["its messages", { id: "a", messages: [{ id: "m" }] }, { id: "a" }],
  ])("reads %s", (_name, value, expected) => {
    expect(read_session(value)).toEqual(expected);
  });

  it.each([[null], ["a"], [[{ id: "a" }]], [{ title: "no id" }], [{ id: 3 }], [{ id: "" }]])("has no record for %j", (value) => {
    expect(read_session(value)).toBeNull();
  });
});

describe("read_sessions", () => {
  it("leaves out entries that are no records, each with a log line", () => {
    appLog.clear();
    expect(read_sessions([null, { id: "ok", title: "Fine" }, 7], "Studio")).toEqual([{ id: "ok", title: "Fine" }]);
    expect(appLog.state.filter((l) => l.kind === "error" && l.text.startsWith("Studio: ")).length).toBe(2);
  });

  it("reads a missing or odd list as empty", () => {
    expect(read_sessions(undefined, "x")).toEqual([]);
    expect(read_sessions({ a: 1 }, "x")).toEqual([]);
  });
});

describe("read_queue", () => {
  it.each([
    ["a text", { running: [], queued: "abc" }, []],
    ["null", { queued: null }, []],
    ["a list with odd entries", { queued: [null, { id: "t", queuePosition: 2 }, "x"] }, [{ id: "t", queuePosition: 2 }]],
  ])("reads queued as %s", (_name, value, queued) => {
    expect(read_queue(value).queued).toEqual(queued);
  });

  it("reads something that is no record as an empty queue", () => {
    expect(read_queue(null).queued).toEqual([]);
  });
});
