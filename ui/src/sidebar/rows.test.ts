import { describe, expect, it } from "vitest";
import type { Session } from "../conversations/types";
import { computer_state, folded, merge_desktop, read_desktops, shown_conversations, status_label } from "./rows";

const s = (id: string, extra: Partial<Session> = {}): Session => ({ id, title: id, ...extra });
const ids = (list: Session[]) => list.map((x) => x.id);

describe("shown_conversations", () => {
  // Five conversations, newest first: the fifth pinned, the fourth waiting.
  const five = [s("c1"), s("c2"), s("c3"), s("c4", { waiting: true }), s("c5", { pinned: true })];

  it.each([
    ["nothing open", null, ["c5", "c1", "c4"]],
    ["the second open", "c2", ["c5", "c2", "c4"]],
  ])("keeps pinned, waiting and open ones with %s", (_name, open, expected) => {
    const { shown, hidden } = shown_conversations(five, 3, open, false);
    expect(ids(shown)).toEqual(expected);
    expect(hidden).toBe(2);
  });

  it("may show more than the limit when that many must show", () => {
    const list = [s("a", { waiting: true }), s("b", { pinned: true }), s("c", { waiting: true }), s("d")];
    const { shown, hidden } = shown_conversations(list, 2, "d", false);
    expect(ids(shown)).toEqual(["b", "a", "c", "d"]);
    expect(hidden).toBe(0);
  });

  it("leaves archived ones out, even pinned, waiting or open", () => {
    const list = [s("a", { archived: true, pinned: true }), s("b"), s("c", { archived: true, waiting: true })];
    expect(shown_conversations(list, 1, "a", false)).toEqual({ shown: [list[1]], hidden: 0 });
    expect(ids(shown_conversations(list, 5, "c", true).shown)).toEqual(["b"]);
  });

  it("shows everything, pinned first, when expanded or short enough", () => {
    expect(ids(shown_conversations(five, 3, null, true).shown)).toEqual(["c5", "c1", "c2", "c3", "c4"]);
    expect(shown_conversations(five.slice(0, 3), 3, null, false).hidden).toBe(0);
  });
});

describe("status_label", () => {
  it.each<[Partial<Session>, number | undefined, string]>([
    [{ waiting: true, activeTaskId: "t", status: "running" }, undefined, "Needs you"],
    [{ activeTaskId: "t", status: "running" }, undefined, "Working"],
    [{ activeTaskId: "t", status: "queued" }, 2, "Queued #2"],
    [{ activeTaskId: "t", status: "queued" }, undefined, "Queued"],
    [{ status: "queued" }, 2, "Done"],
    [{ status: "failed" }, undefined, "Failed"],
    [{ status: "cancelled" }, undefined, "Stopped"],
    [{ status: "succeeded" }, undefined, "Done"],
  ])("%o at %s reads %s", (fields, position, text) => {
    expect(status_label(s("x", fields), position).text).toBe(text);
  });
});

describe("desktops", () => {
  it("drops unknown states, keeps the largest first, and a closed one leaves", () => {
    const read = read_desktops({ desktops: [{ sessionId: "a", state: "running", memoryBytes: 1 }, { sessionId: "b", state: "weird" }, { sessionId: "c", state: "asleep", memoryBytes: 5 }] });
    expect(read.desktops.map((d) => d.sessionId)).toEqual(["c", "a"]);
    const grown = merge_desktop(read, { sessionId: "a", state: "running", memoryBytes: 9 });
    expect(grown?.desktops.map((d) => d.sessionId)).toEqual(["a", "c"]);
    expect(merge_desktop(grown, { sessionId: "c", state: "closed" })?.desktops.map((d) => d.sessionId)).toEqual(["a"]);
    expect(merge_desktop(grown, { state: "running" })).toBe(grown);
  });
});

describe("waiting is read as true or nothing", () => {
  // A flag of another type must not count as waiting, wherever the sidebar asks.
  it.each([["yes"], [1], [{}]])("waiting %j is no Needs you", (waiting) => {
    expect(status_label(s("a", { waiting: waiting as unknown as boolean })).tone).toBe("done");
    const list = [s("c1"), s("c2"), s("c3", { waiting: waiting as unknown as boolean })];
    expect(ids(shown_conversations(list, 2, null, false).shown)).toEqual(["c1", "c2"]);
  });
});

describe("computer_state", () => {
  it.each([
    [{ pairing: true, offline: true, attention: true, known: true }, "warning", "Needs pairing"],
    [{ pairing: false, offline: true, attention: true, known: true }, "offline", "Offline"],
    [{ pairing: false, offline: false, attention: true, known: true }, "warning", "Needs attention"],
    [{ pairing: false, offline: false, attention: false, known: true }, "success", "Online"],
    [{ pairing: false, offline: false, attention: false, known: false }, "unknown", "Online"],
  ])("%j gives a %s dot titled %s", (input, tone, tooltip) => {
    expect(computer_state(input)).toEqual({ tone, tooltip });
  });
});

describe("folded", () => {
  it.each([
    ["another computer offline", undefined, true, false, true],
    ["another computer online", undefined, false, false, false],
    ["the selected computer offline", undefined, true, true, false],
    ["the selected computer online", undefined, false, true, false],
    ["the selected computer the user folded", true, true, true, true],
    ["the selected computer the user folded, online", true, false, true, true],
    ["another computer the user unfolded, offline", false, true, false, false],
  ] as const)("%s", (_name, stored, offline, selected, expected) => expect(folded(stored, offline, selected)).toBe(expected));
});
