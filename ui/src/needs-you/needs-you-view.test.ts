import { describe, expect, it } from "vitest";
import { read_detail } from "./needs-you-view";

describe("a Needs you card's conversation", () => {
  it.each([
    ["questions that are no list", { session: { id: "s", title: "T" }, questions: { a: 1 } }, []],
    ["questions holding null and a record without id", { session: { id: "s" }, questions: [null, { status: "pending" }, { id: "q", status: "pending" }] }, [{ id: "q", status: "pending" }]],
    ["no questions", { session: { id: "s" } }, []],
  ])("reads %s", (_name, value, questions) => {
    expect(read_detail(value).questions).toEqual(questions);
  });

  it("has no conversation when the answer holds none it can read", () => {
    expect(read_detail({ session: null, questions: [] }).session).toBeNull();
    expect(read_detail(null)).toEqual({ session: null, questions: [] });
    expect(read_detail({ session: { id: "s", title: 5 } }).session).toEqual({ id: "s" });
  });
});
