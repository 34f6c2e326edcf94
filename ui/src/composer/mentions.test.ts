import { describe, expect, it } from "vitest";
import {
  archived_message,
  insert_mention,
  insert_mention_at,
  insert_mention_here,
  moved_index,
  mention_candidates,
  mention_query,
  mention_segments,
  resolve_mention,
  resolved_mentions,
} from "./mentions";
import { mention_detail } from "./mention-list";

const SESSIONS = [
  { id: "abc123aa0001", handle: "abc123", title: "Checkout flow" },
  { id: "f00d11ee0002", title: "Fix the login page" },
  { id: "f00d22ee0003", title: "Deploy staging", handle: "deployer" },
  { id: "beef00000004", title: "Old work", handle: "oldie", archived: true },
  { id: "c0ffee000005", title: "login audit" },
];

describe("finding mentions in a text", () => {
  it.each([
    ["ask @abc123.", ["@abc123"]],
    ["@Deployer, please", ["@Deployer"]],
    ["(@deployer) no", []],
    ["mail@deployer", []],
    ["@deployer/x", []],
    ["@" + "d".repeat(33), []],
    ["@nobody here", []],
    ["@f00d11 and @f00d22", ["@f00d11", "@f00d22"]],
    ["@f00d and @f00d", []],
    ["both @c0ffee) and @oldie?", ["@c0ffee", "@oldie"]],
  ])("%j has mentions %j", (text, mentions) => {
    const segments = mention_segments(text, SESSIONS);
    expect(segments.filter((s) => s.kind === "mention").map((s) => s.text)).toEqual(mentions);
    expect(segments.map((s) => s.text).join("")).toBe(text);
  });

  it("a six-digit prefix of two ids resolves to neither", () => {
    expect(resolve_mention("f00d11", SESSIONS)?.id).toBe("f00d11ee0002");
    const twins = [{ id: "aaaaaa01" }, { id: "aaaaaa02" }];
    expect(resolve_mention("aaaaaa", twins)).toBeNull();
  });

  it("the open conversation is plain text and never sent", () => {
    expect(resolve_mention("deployer", SESSIONS, "f00d22ee0003")).toBeNull();
    expect(resolved_mentions("@deployer and @abc123", SESSIONS, "f00d22ee0003").ids).toEqual(["abc123aa0001"]);
  });

  it("collects ids once in order and archived mentions apart", () => {
    const text = "@abc123 @Oldie @deployer @abc123 @oldie @c0ffee00";
    expect(resolved_mentions(text, SESSIONS)).toEqual({
      ids: ["abc123aa0001", "f00d22ee0003", "c0ffee000005"],
      archived: ["@oldie"],
    });
  });

  it.each([
    [["@oldie"], "@oldie is archived. Unarchive it to ask it, or move its handle."],
    [["@a1", "@b2"], "@a1, @b2 are archived. Unarchive it to ask it, or move its handle."],
  ])("archived mentions %j block with %j", (list, text) => expect(archived_message(list)).toBe(text));
});

describe("the mention being typed", () => {
  it.each([
    ["hi @De", 6, { query: "de", start: 3 }],
    ["@", 1, { query: "", start: 0 }],
    ["hi @dep rest", 7, { query: "dep", start: 3 }],
    ["hi @dep rest", 12, null],
    ["a@b", 3, null],
    ["x\n@ab-c", 7, { query: "ab-c", start: 2 }],
  ])("%j at %d", (text, caret, query) => expect(mention_query(text, caret)).toEqual(query));

  it.each([
    ["at the end", "ask @de", 7, { text: "ask @deployer ", caret: 14 }],
    ["before a blank, which serves as the one blank", "ask @de now", 7, { text: "ask @deployer now", caret: 14 }],
    ["inside a word: what follows the caret stays", "ask @denow", 7, { text: "ask @deployer now", caret: 14 }],
  ])("inserting %s replaces from the @ to the caret and leaves one blank", (_what, text, caret, result) =>
    expect(insert_mention(text, 4, caret, "@deployer")).toEqual(result),
  );
});

describe("ranking candidates", () => {
  const ids = (list: { id: string }[]) => list.map((s) => s.id.slice(-1));

  it.each([
    ["", "f00d22ee0003", ["1", "4", "2", "5"]],
    ["", null, ["1", "3", "4", "2", "5"]],
    ["de", null, ["3"]],
    ["log", null, ["2", "5"]],
    ["f00d", null, ["2", "3"]],
    ["f00", null, []],
    ["ol", null, ["4"]],
    ["c", null, ["1"]],
    ["c0ff", null, ["5"]],
  ])("query %j (open %s) lists %j", (query, open, expected) => {
    expect(ids(mention_candidates(SESSIONS, query, open))).toEqual(expected);
  });

  it("puts archived conversations after others of the same rank and lists at most 8", () => {
    const many = Array.from({ length: 12 }, (_, i) => ({ id: `id${i}`, handle: `h${i}`, archived: i < 3 }));
    const listed = mention_candidates(many, "h");
    expect(listed.map((s) => s.id)).toEqual(["id3", "id4", "id5", "id6", "id7", "id8", "id9", "id10"]);
  });
});

describe("a mention row's detail", () => {
  it.each([
    [{ id: "f00d11ee0002", title: "x", runner: "claude" }, "f00d11 · Claude Code"],
    [{ id: "f00d11ee0002", title: "x", runner: "dsh", handle: "deep" }, "DeepSeek Harness"],
    [{ id: "f00d11ee0002", title: "x", runner: "zed" }, "f00d11 · zed"],
    [{ id: "f00d11ee0002", title: "x" }, "f00d11"],
    [{ id: "f00d11ee0002", title: "x", runner: "claude", archived: true }, "archived"],
  ])("%j reads %j", (session, detail) => expect(mention_detail(session)).toBe(detail));
});

describe("putting a named mention into the draft as it is now", () => {
  it.each([
    ["the draft unchanged", "ask @fix", 4, { text: "ask @fix-login ", caret: 15 }],
    ["text typed after the name meanwhile", "ask @fix please", 4, { text: "ask @fix-login please", caret: 15 }],
    ["text typed before it meanwhile: the @ is no longer where it was", "now ask @fix", 4, null],
    ["the name grown meanwhile", "ask @fix-l", 4, { text: "ask @fix-login ", caret: 15 }],
    ["the @ deleted", "ask fix", 4, null],
    ["an @ inside a word", "ask a@fix", 5, null],
  ])("%s", (_what, text, start, result) => expect(insert_mention_at(text, start, "@fix-login")).toEqual(result));

  it.each([
    ["still typing after the name", "ask @fix ple", 12, { text: "ask @fix-login ple", caret: 18 }],
    ["in the middle of what was typed after it", "ask @fix please", 11, { text: "ask @fix-login please", caret: 17 }],
    ["a word typed straight after the name's blank", "ask @fix p", 10, { text: "ask @fix-login p", caret: 16 }],
    ["just after the blank typed after the name", "ask @fix ", 9, { text: "ask @fix-login ", caret: 15 }],
    ["at the end of the name", "ask @fix", 8, { text: "ask @fix-login ", caret: 15 }],
    ["inside the name", "ask @fix please", 6, { text: "ask @fix-login please", caret: 15 }],
    ["before the @", "now ask @fix", 3, { text: "now ask @fix-login ", caret: 3 }],
  ])("the caret stays in what it was in: %s", (_what, text, caret, result) =>
    expect(insert_mention_at(text, text.indexOf("@"), "@fix-login", caret)).toEqual(result),
  );

  it.each([
    ["after a word", "now ask @fix", 12, { text: "now ask @fix @fix-login ", caret: 24 }],
    ["in an empty draft", "", 0, { text: "@fix-login ", caret: 11 }],
    ["after a blank, before text", "ask  please", 4, { text: "ask @fix-login please", caret: 15 }],
  ])("when the @ has gone, the mention goes in at the caret: %s", (_what, text, caret, result) =>
    expect(insert_mention_here(text, caret, "@fix-login")).toEqual(result),
  );
});

describe("following the @ of a mention through an edit of the draft", () => {
  // The caret is where it stands just after the edit; null when it is not known.
  it.each([
    ["text typed before it", "ask @fix", "Please ask @fix", 4, 7, 11],
    ["text typed just before it", "ask @fix", "ask now @fix", 4, 8, 8],
    ["text typed after it", "ask @fix", "ask @fix please", 4, 15, 4],
    ["the name grown", "ask @fix", "ask @fix-l", 4, 10, 4],
    ["text deleted before it", "please ask @fix", "ask @fix", 11, 0, 4],
    ["text pasted over a run before it", "ask them @fix", "ask us @fix", 9, 6, 7],
    ["a @ typed just before it", "ask @", "ask @@", 4, 5, 5],
    ["text beginning with @ pasted just before it", "ask @", "ask @bob @", 4, 9, 9],
    ["a @ typed just after it", "ask @", "ask @@", 4, 6, 4],
    ["a @ deleted just before it", "ask @@", "ask @", 5, 4, 4],
    ["text typed before it, the caret not known", "ask @fix", "Please ask @fix", 4, null, 11],
    ["a @ typed beside it, the caret not known", "ask @", "ask @@", 4, null, 4],
    ["a @ typed beside it, the caret left from before", "ask @", "ask @@", 4, 2, 4],
    ["the @ deleted", "ask @fix", "ask fix", 4, 4, null],
    ["the @ deleted beside another", "ask @@", "ask @", 5, 5, null],
    ["the @ replaced with the text around it", "ask @fix", "ask about it", 4, 12, null],
    ["the whole draft replaced", "ask @fix", "", 4, 0, null],
    ["the whole draft replaced, the caret not known", "ask @fix", "", 4, null, null],
  ])("%s", (_what, before, after, at, caret, moved) => expect(moved_index(before, after, at, caret)).toBe(moved));
});
