import { describe, expect, it } from "vitest";
import { keep_list } from "../history/bridge";
import { page_merge, partial_merge, state_of } from "./merge";
import { answer, turn } from "./fake-daemon";

const ids = (s: { tasks: { id: string }[] }) => s.tasks.map((t) => t.id);

describe("page merge", () => {
  const shown = state_of({ ...answer("s", [turn("s", 5, { rev: 9 }), turn("s", 6)]), rev: 20 });

  it("takes page turns unless the shown one is newer, drops new ones below the threshold, sorts by seq", () => {
    const page = state_of(
      answer("s", [turn("s", 3), turn("s", 4), turn("s", 5, { rev: 2, status: "failed" }), turn("s", 6, { rev: 7, status: "running" }), turn("s", 7)]),
    );
    const merged = page_merge(shown, page, 4);
    expect(ids(merged)).toEqual(["s-t4", "s-t5", "s-t6", "s-t7"]);
    expect(merged.tasks.map((t) => t.status)).toEqual(["succeeded", "succeeded", "running", "succeeded"]);
    expect(merged.session.messages!.map((m) => m.taskId)).toEqual(["s-t4", "s-t4", "s-t5", "s-t5", "s-t6", "s-t6", "s-t7", "s-t7"]);
    expect(merged.rev).toBe(20);
  });

  it("counts a page turn without seq as at the threshold", () => {
    const page = state_of(answer("s", [turn("s", 1, { seq: undefined })]));
    expect(ids(page_merge(shown, page, 5))).toEqual(["s-t1", "s-t5", "s-t6"]);
  });
});

describe("partial merge", () => {
  const shown = {
    ...state_of({ ...answer("s", [turn("s", 1), turn("s", 2)]), rev: 4 }),
    activities: [
      { id: "a1", taskId: "s-t1" },
      { id: "a2", taskId: "s-t2" },
      { id: "x", taskId: "elsewhere" },
    ],
  };

  it("replaces carried turns in place, appends new ones, and keeps items of turns it does not carry", () => {
    const changed = answer("s", [turn("s", 3), { ...turn("s", 1, { status: "failed" }), messages: [{ id: "new", taskId: "s-t1", role: "user", content: "redone" }] }], {
      full: false,
      rev: 8,
      activities: [
        { id: "b1", taskId: "s-t1" },
        { id: "orphan", taskId: "nowhere" },
      ],
    });
    const merged = partial_merge(shown, changed);
    expect(ids(merged)).toEqual(["s-t1", "s-t2", "s-t3"]);
    expect(merged.tasks[0].status).toBe("failed");
    expect(merged.session.messages!.map((m) => m.id)).toEqual(["new", "s-t2-u", "s-t2-a", "s-t3-u", "s-t3-a"]);
    expect(merged.activities.map((a) => a.id)).toEqual(["b1", "a2", "x"]);
    expect(merged.rev).toBe(8);
  });

  it("takes a full answer, or one for another conversation, as it is", () => {
    const full = answer("s", [turn("s", 9)], { rev: 1 });
    expect(ids(partial_merge(shown, full))).toEqual(["s-t9"]);
    expect(ids(partial_merge(shown, { ...answer("other", [turn("other", 1)]), full: false }))).toEqual(["other-t1"]);
    expect(partial_merge(shown, { ...answer("s", []), full: false }).rev).toBe(4);
  });
});

it("keeps the saved conversation and every listed one whose turn has not ended", () => {
  const sessions = [{ id: "a", status: "succeeded" }, { id: "b", status: "running" }, { id: "c" }, { id: "d", status: "cancelled" }];
  expect(keep_list("x", sessions)).toEqual(["x", "b", "c"]);
});
