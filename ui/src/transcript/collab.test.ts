import { describe, expect, it } from "vitest";
import { avatar_letter, collab_entries, collab_title, conversation_label, sender_hue } from "./collab";
import type { Activity, CollabRequest, Session, Task } from "../conversations/types";

const sessions: Session[] = [
  { id: "abcdef123456", title: "Build the release notes for version two of everything", handle: undefined },
  { id: "0123456789ab", title: "Short", handle: "writer" },
  { id: "abcdef999999", title: "Other" },
];

describe("collaboration titles", () => {
  const tool = (name: string, args: Record<string, unknown>): Activity => ({ id: "a", server: "qel-mcp", tool: name, title: "raw", arguments: args });
  it.each([
    [tool("send_request", { to: "@Writer", request: "draft it" }), "Asked @writer: draft it"],
    [tool("send_request", { to: "0123456789", request: "x" }), "Asked @writer: x"],
    [tool("send_request", { to: "abcdef", request: "x" }), "Asked abcdef: x"],
    [tool("send_request", { to: "abcdef12", request: "x" }), "Asked Build the release notes for ver… (abcdef): x"],
    [tool("send_request", { to: "nobody" }), "Asked @nobody: "],
    [tool("send_request", {}), "Asked an agent: "],
    [tool("complete_request", { outcome: "failed", result: "no disk" }), "Reported it couldn't: no disk"],
    [tool("complete_request", { result: "done" }), "Replied: done"],
    [tool("list_collaborators", {}), "Looked up the mentioned agents"],
    [tool("ask_clarification", { text: 5 }), "Asked for clarification: "],
  ])("%#", (activity, title) => expect(collab_title(activity, sessions)).toBe(title));

  it("other servers and tools keep their own title", () => {
    expect(collab_title({ id: "a", server: "other", tool: "send_request" }, sessions)).toBeUndefined();
    expect(collab_title({ id: "a", server: "qel-mcp", tool: "something" }, sessions)).toBeUndefined();
  });

  it("cuts long titles at 31 characters without trailing blanks, except in the long form", () => {
    expect(conversation_label({ id: "123456789", title: "a".repeat(32) })).toBe(`${"a".repeat(32)} (123456)`);
    expect(conversation_label({ id: "123456789", title: `${"a".repeat(30)} bcd` })).toBe(`${"a".repeat(30)}… (123456)`);
    expect(conversation_label({ id: "123456789", title: "a".repeat(40) }, true)).toBe(`${"a".repeat(40)} (123456)`);
  });
});

describe("collaboration messages", () => {
  const requests: CollabRequest[] = [{ id: "r1", from: "0123456789ab", to: "me", fromName: "writer-name", toName: "me-name", status: "failed", text: "Draft the notes" }];
  const collabTask = (deliveries: NonNullable<Task["origin"]>["deliveries"]): Task => ({ id: "t", origin: { kind: "collab", deliveries } });

  it("names senders and labels from the deliveries", () => {
    const entries = collab_entries(
      collabTask([
        { requestId: "r1", kind: "request", text: "please" },
        { requestId: "r1", kind: "result", text: "could not" },
        { requestId: "r1", kind: "notice", text: "note" },
        { requestId: "missing", kind: "answer", text: "orphan" },
      ]),
      "",
      requests,
      sessions,
    );
    expect(entries).toEqual([
      { sender: "0123456789ab", name: "@writer", label: "asks", body: "please", context: undefined },
      { sender: "me", name: "me-name", label: "couldn't complete your request", body: "could not", context: "Draft the notes" },
      { name: "", body: "note", context: "Draft the notes" },
      { name: "", body: "orphan", context: undefined },
    ]);
  });

  it("reads the header form when there are no deliveries", () => {
    const content = [
      "[Qel collaboration · from @writer · request r1 · exchange e1]\nRequest: Draft the notes\n\nWhen done, call complete_request(id)",
      "[Qel collaboration · from Qel · request r1 · exchange e2]\nThe request expired.",
      'not a header',
      '[Qel collaboration · from @b · request r2 · exchange e3]\nResult of your request "say \\"hi\\"" to @b (answered):\nHello there',
    ].join("\n\n---\n\n");
    expect(collab_entries({ id: "t" }, content, [], sessions)).toEqual([
      { sender: "@writer", name: "@writer", body: "Draft the notes" },
      { name: "Qel", body: "The request expired." },
      { sender: "@b", name: "@b", body: "Hello there" },
    ]);
    expect(collab_entries({ id: "t" }, "plain text", [], sessions)).toEqual([]);
  });

  it.each([
    ["a name with blanks", 'Result of your request "x" to Fix login (a1b2c3) (answered):\nAll done', "All done"],
    ["a status with an underscore", 'Result of your request "x" to @b (over_budget):\nOut of turns', "Out of turns"],
    ["text after the colon: not an introduction, kept whole", 'Result of your request "x" to @b (answered): All done', 'Result of your request "x" to @b (answered): All done'],
    ["text after the colon, then more lines", 'Result of your request "x" to @b (answered): All done\nand more', 'Result of your request "x" to @b (answered): All done\nand more'],
  ])("a result's first line: %s", (_what, body, shown) => {
    const content = `[Qel collaboration · from @b · request r2 · exchange e3]\n${body}`;
    expect(collab_entries({ id: "t" }, content, [], sessions).map((e) => e.body)).toEqual([shown]);
  });

  it("avatar letters and hues", () => {
    expect(avatar_letter("@writer")).toBe("W");
    expect(avatar_letter("-- 9lives")).toBe("9");
    expect(avatar_letter("@@")).toBe("?");
    expect(sender_hue("")).toBe(0);
    expect(sender_hue("ab")).toBe((97 * 31 + 98) % 360);
  });
});
