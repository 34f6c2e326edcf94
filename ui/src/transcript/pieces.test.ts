import { describe, expect, it } from "vitest";
import { grammar_for, highlight } from "./highlighter";
import { coloured_part } from "./code-block";
import { code_block_of, markdown_image, safe_url, split_blocks } from "./markdown";
import { change_key, is_stuck, wants_older } from "./follow";
import { fold_lines } from "./text-block";
import { approval_body, settled_line } from "./question-card";
import { footer_parts } from "./items";
import { activity_duration, activity_label, activity_text } from "./activity-row";
import { naming_list, same_item, same_view, type ItemContext } from "./redraw";
import type { TranscriptItem } from "./turn-list";
import { needs_you_key } from "../needs-you/needs-you-view";

describe("code", () => {
  it.each([
    ["sh", "bash"],
    ["Console", "bash"],
    ["zsh", "bash"],
    ["js", "javascript"],
    ["ts", "typescript"],
    ["tsx", "tsx"],
    ["py", "python"],
    ["yml", "yaml"],
    ["md", "markdown"],
    ["rs", "rust"],
    ["applescript", "applescript"],
    ["cobol", "text"],
    ["", "text"],
    ["__proto__", "text"],
  ])("%s is highlighted as %s", (language, grammar) => expect(grammar_for(language)).toBe(grammar));

  it.each([
    ["language-python", "x = 1\n", { code: "x = 1", language: "python" }],
    ["language-c++", "int x;", { code: "int x;", language: "c++" }],
    [undefined, "a\nb\n", { code: "a\nb", language: "" }],
    [undefined, "inline", null],
    ["language-$bad", "one line", null],
  ])("class %s with %j", (cls, text, block) => expect(code_block_of(cls, text)).toEqual(block));

  it.each([
    ["https://example.com/a", "https://example.com/a"],
    ["mailto:a@example.com", "mailto:a@example.com"],
    ["javascript:alert(1)", ""],
    ["JaVaScRiPt:alert(1)", ""],
    ["data:text/html,<b>x</b>", ""],
    ["vbscript:x", ""],
  ])("link %s becomes %j", (url, safe) => expect(safe_url(url)).toBe(safe));

  it.each([
    ["http://10.0.0.2:7777/artifacts/shot%201.png", { artifact: "shot 1.png" }],
    ["https://evil.example/pixel.png?d=secret", { link: "https://evil.example/pixel.png?d=secret" }],
    ["http://10.0.0.2:7777/other/x.png", { link: "http://10.0.0.2:7777/other/x.png" }],
    ["http://10.0.0.2:7777/artifacts/a/b.png", { link: "http://10.0.0.2:7777/artifacts/a/b.png" }],
    ["http://10.0.0.2:7777/artifacts/x?y", { link: "http://10.0.0.2:7777/artifacts/x?y" }],
    ["http://10.0.0.2:7777/artifacts/%E0%A4%A", { link: "http://10.0.0.2:7777/artifacts/%E0%A4%A" }],
    ["http://10.0.0.2:77770/artifacts/x", { link: "http://10.0.0.2:77770/artifacts/x" }],
    ["/artifacts/x", { link: "/artifacts/x" }],
    ["", null],
  ])("the Markdown image %j becomes %j", (src, image) => expect(markdown_image(src, "http://10.0.0.2:7777")).toEqual(image));
  it("without a daemon every image is a link", () => expect(markdown_image("/artifacts/x", "")).toEqual({ link: "/artifacts/x" }));

  const tok = (content: string) => [{ content, light: "#111", dark: "#eee" }];
  const done = { code: "let a = 1;\nlet b", language: "ts", lines: [tok("let a = 1;"), tok("let b")] };
  it.each([
    ["nothing coloured yet", "let a", null, 0, "let a"],
    ["coloured as it stands", done.code, done, 2, ""],
    ["grown since: whole lines keep colours, the last line and the rest are plain", "let a = 1;\nlet b = 2;\nx", done, 1, "let b = 2;\nx"],
    ["changed, not grown: all plain", "let z = 1;\nlet b", done, 0, "let z = 1;\nlet b"],
    ["another language: all plain", done.code, { ...done, language: "js" }, 0, done.code],
  ])("a block %s", (_, code, coloured, lines, rest) => {
    const part = coloured_part(code, "ts", coloured);
    expect(part.lines).toHaveLength(lines);
    expect(part.rest).toBe(rest);
  });

  it("a growing block's whole lines keep the colours the finished block has", async () => {
    const finished = "const a: number = 1;\n/* open\ncomment */ let b = `x`;\n";
    for (let cut = 1; cut < finished.length; cut += 7) {
      const early = finished.slice(0, cut);
      const part = coloured_part(finished, "ts", { code: early, language: "ts", lines: await highlight(early, "ts") });
      const final = await highlight(finished, "ts");
      expect(part.lines).toEqual(final.slice(0, part.lines.length));
      expect(part.lines.map((l) => l.map((t) => t.content).join("") + "\n").join("") + part.rest).toBe(finished);
    }
  });
});

describe("following the bottom", () => {
  const base = { sessionId: "s", lastItemId: "m", taskId: "t", taskStatus: "running", activityCount: 1, questionCount: 0, lastContentLength: 10 };
  it("changes with each part of the key, and only with them", () => {
    const key = change_key(base);
    expect(change_key({ ...base })).toBe(key);
    for (const [field, value] of Object.entries({ sessionId: "x", lastItemId: "n", taskId: "u", taskStatus: "succeeded", activityCount: 2, questionCount: 1, lastContentLength: 11 })) {
      expect(change_key({ ...base, [field]: value })).not.toBe(key);
    }
  });
  it.each([
    [{ scrollHeight: 1000, scrollTop: 553, clientHeight: 400 }, true],
    [{ scrollHeight: 1000, scrollTop: 552.5, clientHeight: 400 }, true],
    [{ scrollHeight: 1000, scrollTop: 552, clientHeight: 400 }, false],
  ])("%j stuck: %s", (el, stuck) => expect(is_stuck(el)).toBe(stuck));
  it("asks for older turns near the top or when the content barely fills the view", () => {
    const store = { hasOlder: true, olderLoading: false, olderError: "" };
    expect(wants_older({ scrollHeight: 5000, scrollTop: 400, clientHeight: 600 }, store)).toBe(true);
    expect(wants_older({ scrollHeight: 5000, scrollTop: 401, clientHeight: 600 }, store)).toBe(false);
    expect(wants_older({ scrollHeight: 1000, scrollTop: 900, clientHeight: 600 }, store)).toBe(true);
    expect(wants_older({ scrollHeight: 5000, scrollTop: 0, clientHeight: 600 }, { ...store, olderLoading: true })).toBe(false);
    expect(wants_older({ scrollHeight: 5000, scrollTop: 0, clientHeight: 600 }, { ...store, olderError: "x" })).toBe(false);
    expect(wants_older({ scrollHeight: 5000, scrollTop: 0, clientHeight: 600 }, { ...store, hasOlder: false })).toBe(false);
  });
});

describe("text blocks", () => {
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join("\n");
  it("show twelve lines whole, and fold what is beyond", () => {
    expect(fold_lines(lines(12), false)).toEqual({ shown: lines(12), hidden: 0 });
    expect(fold_lines(lines(15), false)).toEqual({ shown: lines(12), hidden: 3 });
    expect(fold_lines(lines(15), true)).toEqual({ shown: lines(15), hidden: 3 });
  });
});

describe("questions", () => {
  it.each([
    [{ id: "q", kind: "approval", status: "answered", approved: true, answer: "ok" }, { text: "Approved · “ok”", tone: "success" }],
    [{ id: "q", kind: "approval", status: "answered", approved: false }, { text: "Denied", tone: "danger" }],
    [{ id: "q", status: "answered", answer: "Rust" }, { text: "You answered: Rust" }],
    [{ id: "q", kind: "approval", status: "expired" }, { text: "No answer in time · denied" }],
    [{ id: "q", status: "expired" }, { text: "No answer in time" }],
    [{ id: "q", status: "cancelled" }, { text: "Cancelled" }],
  ])("%j reads %j", (question, line) => expect(settled_line(question)).toEqual(line));
  it("leaves a blank note out of an approval", () => {
    expect(approval_body(true, "   ")).toEqual({ approved: true });
    expect(approval_body(false, " why ")).toEqual({ approved: false, answer: "why" });
  });
});

describe("steps and footers", () => {
  it.each([
    [{ id: "a", kind: "tool", tool: "click" }, "click"],
    [{ id: "a", kind: "command" }, "shell"],
    [{ id: "a", kind: "reasoning" }, ""],
    [{ id: "a", kind: "notice" }, ""],
    [{ id: "a", kind: "file_change" }, "file change"],
    [{ id: "a", kind: "web_search" }, "web search"],
  ])("%j is labelled %j", (activity, label) => expect(activity_label(activity)).toBe(label));
  it.each([
    [{ status: "completed", startedAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:05Z" }, "5s"],
    [{ status: "running", startedAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:05Z" }, ""],
    [{ kind: "notice", startedAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:05Z" }, ""],
    [{ status: "completed", startedAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:00.4Z" }, ""],
  ])("%j took %j", (activity, text) => expect(activity_duration({ id: "a", ...activity })).toBe(text));
  it.each([
    [{ kind: "reasoning", text: "thinking" }, { text: "thinking", italic: true }],
    [{ kind: "command", text: "out", truncated: true }, { text: "out\n… (truncated)", italic: false }],
    [{ kind: "tool", tool: "click", text: "clicked" }, { text: "clicked", italic: false }],
    [{ kind: "tool", tool: "screenshot", text: "A screen of 1280×720 points" }, null],
    [{ kind: "command", text: "" }, null],
    [{ kind: "command", text: 42 }, null],
  ])("%j has the text block %j", (activity, block) => expect(activity_text({ id: "a", ...activity } as never)).toEqual(block));
  it("joins the non-empty parts of a finished turn", () => {
    expect(
      footer_parts({ id: "t", startedAt: "2026-01-01T00:00:00Z", finishedAt: "2026-01-01T00:01:05Z", usage: { inputTokens: 1000, outputTokens: 250, costUsd: 0.004 }, model: "m1", effort: "high" }),
    ).toEqual(["1m 05s", "1.3K tokens", "$0.0040", "m1", "effort high"]);
    expect(footer_parts({ id: "t" })).toEqual([]);
  });
});

describe("redrawing items", () => {
  const message = { id: "m", content: "x" };
  const a1 = { id: "a1" };
  it("keeps an item whose records are the same objects", () => {
    const item: TranscriptItem = { type: "assistant", id: "m", message };
    expect(same_item(item, { type: "assistant", id: "m", message })).toBe(true);
    expect(same_item(item, { type: "assistant", id: "m", message: { ...message, content: "xy" } })).toBe(false);
    const steps: TranscriptItem = { type: "steps", id: "a1:steps", activities: [a1] };
    expect(same_item(steps, { type: "steps", id: "a1:steps", activities: [a1] })).toBe(true);
    expect(same_item(steps, { type: "steps", id: "a1:steps", activities: [a1, { id: "a2" }] })).toBe(false);
  });
});

describe("redrawing items for a changed context", () => {
  const base = { sessions: [], requests: [], sessionId: "s", baseUrl: "http://x", cancelling: false, canSend: true, stepsOpen: false, lastFooter: false } as unknown as ItemContext;
  const task = { id: "t", status: "succeeded" };
  const collab = { id: "t", origin: { kind: "collab" } };
  const items: Record<string, TranscriptItem> = {
    user: { type: "user", id: "u", message: { id: "u" }, task },
    collab: { type: "user", id: "u", message: { id: "u" }, task: collab },
    assistant: { type: "assistant", id: "m", message: { id: "m" }, task },
    footer: { type: "footer", id: "t:footer", task },
    working: { type: "working", id: "t:working", task, questionPending: false },
  };
  it.each([
    ["user", { sessions: [] }, false],
    ["user", { requests: [] }, true],
    ["collab", { requests: [] }, false],
    ["assistant", { sessions: [], canSend: false, cancelling: true }, true],
    ["assistant", { model: "m2" }, false],
    ["footer", { sessions: [] }, true],
    ["footer", { canSend: false }, false],
    ["working", { cancelling: true }, false],
  ] as const)("a %s item under %j is kept: %s", (name, change, kept) => {
    const item = items[name]!;
    expect(same_view(item, base, { ...item }, { ...base, ...change } as ItemContext)).toBe(kept);
  });
  it("keeps the conversation list while only what names no conversation changes", () => {
    const list = [{ id: "a", title: "A", handle: "ha", status: "running" }];
    expect(naming_list(list, [{ ...list[0]!, status: "succeeded", updatedAt: "later" }])).toBe(list);
    for (const change of [{ title: "B" }, { handle: "hb" }, { runner: "codex" }, { id: "b" }]) {
      const next = [{ ...list[0]!, ...change }];
      expect(naming_list(list, next)).toBe(next);
    }
    const longer = [...list, { id: "b" }];
    expect(naming_list(list, longer)).toBe(longer);
    expect(naming_list(null, list)).toBe(list);
  });
});

describe("Needs you keys", () => {
  const key = (k: string, extra: Record<string, unknown> = {}) => needs_you_key({ key: k, metaKey: false, ctrlKey: false, altKey: false, target: null, ...extra } as never);
  it.each([
    ["j", "next"],
    ["ArrowDown", "next"],
    ["K", "previous"],
    ["a", "Approve"],
    ["D", "Deny"],
    ["Enter", "Open conversation"],
    ["x", null],
  ])("%s does %s", (k, action) => expect(key(k)).toBe(action));
  it("does nothing with a modifier or in a text field", () => {
    expect(key("a", { ctrlKey: true })).toBe(null);
    expect(key("a", { altKey: true })).toBe(null);
    expect(key("a", { target: { tagName: "INPUT" } })).toBe(null);
    expect(key("a", { target: { tagName: "TEXTAREA" } })).toBe(null);
    expect(key("a", { target: { tagName: "DIV", isContentEditable: true } })).toBe(null);
  });
  // A stand-in for an element: its tag, its role and the elements around it (a role, or a part of the window).
  const PARTS: Record<string, string> = { card: "[data-waiting]", view: "[data-needs-you]", entry: "[data-needs-you-entry]" };
  const element = (tagName: string, role: string | null = null, around: string[] = []) => ({
    tagName,
    isContentEditable: false,
    getAttribute: (name: string) => (name === "role" ? role : null),
    closest: (selector: string) => (around.some((r) => selector.split(", ").includes(PARTS[r] ?? `[role="${r}"]`)) ? {} : null),
  });
  it.each([
    ["a key another handler took", "a", { defaultPrevented: true }],
    ["A on a switch", "A", { target: element("BUTTON", "switch", ["dialog"]) }],
    ["A on a switch outside a dialog", "a", { target: element("BUTTON", "switch") }],
    ["Enter on a dialog's button", "Enter", { target: element("BUTTON", null, ["dialog"]) }],
    ["D in an alert dialog", "d", { target: element("DIV", null, ["alertdialog"]) }],
    ["an arrow in a select", "ArrowDown", { target: element("SELECT") }],
    ["an arrow in a menu", "ArrowDown", { target: element("DIV", "menuitem", ["menu"]) }],
    ["Enter on a menu's button", "Enter", { target: element("BUTTON", null, ["menu"]) }],
  ])("ignores %s", (_what, k, extra) => expect(key(k, extra)).toBe(null));
  // Enter opens the selected card only where nothing else would act on it.
  it.each([
    ["the page", element("BODY"), "Open conversation"],
    ["a spot of the view without an action", element("DIV", null, ["view"]), "Open conversation"],
    ["a spot of a card without an action", element("DIV", "region", ["card", "view"]), "Open conversation"],
    ["the sidebar's Needs you entry", element("BUTTON", null, ["entry"]), "Open conversation"],
    ["a label inside the Needs you entry", element("SPAN", null, ["entry"]), "Open conversation"],
    ["a button of a card", element("BUTTON", null, ["card", "view"]), null],
    ["a link of a card", element("A", null, ["card", "view"]), null],
    ["a button with that role in the view", element("DIV", "button", ["view"]), null],
    ["another button of the sidebar", element("BUTTON"), null],
    ["a conversation row of the sidebar", element("BUTTON", null, ["listitem"]), null],
    ["a link outside the view", element("A"), null],
    ["a button of the header", element("BUTTON", null, ["banner"]), null],
    ["a spot outside the view without an action", element("DIV"), null],
    ["a field", element("INPUT"), null],
    ["a field of the view", element("TEXTAREA", null, ["card", "view"]), null],
  ])("Enter on %s", (_where, target, action) => expect(key("Enter", { target })).toBe(action));
  it.each([
    ["A on a focused button of a card", "A", element("BUTTON", null, ["card", "view"]), "Approve"],
    ["an arrow on the page", "ArrowDown", element("BODY"), "next"],
  ])("acts on %s", (_what, k, target, action) => expect(key(k, { target })).toBe(action));
});

describe("cutting long Markdown", () => {
  const para = (n: number) => Array.from({ length: n }, (_, i) => `line ${i}`).join("\n");
  it("keeps short texts whole and cuts long ones only between top-level blocks", () => {
    expect(split_blocks("a\n\nb", 40)).toEqual(["a\n\nb"]);
    const text = `${para(5)}\n\n${para(5)}\n\n${para(5)}`;
    expect(split_blocks(text, 4)).toEqual([para(5), para(5), para(5)]);
    expect(split_blocks(text, 4).join("\n\n")).toBe(text);
  });
  it("never cuts inside a fence, before an indented line, a list item or a table row", () => {
    const fenced = "```\nx\n\ny\n```\n\nafter";
    expect(split_blocks(fenced, 1)).toEqual(["```\nx\n\ny\n```", "after"]);
    for (const next of ["  indented", "- item", "2. item", "| a |"]) {
      expect(split_blocks(`one\ntwo\n\n${next}`, 1)).toHaveLength(1);
    }
  });
  it.each([
    ["a fence with an info string inside a longer one", "````markdown\n# Readme\n\n```python\nx = 1\n\nprint(x)\n```\n\nMore of the readme.\n````\n\nafter", ["````markdown\n# Readme\n\n```python\nx = 1\n\nprint(x)\n```\n\nMore of the readme.\n````", "after"]],
    ["a shorter run of the same character", "````\na\n```\n\nb\n````\n\nafter", ["````\na\n```\n\nb\n````", "after"]],
    ["the other fence character", "~~~\na\n```\n\nb\n~~~\n\nafter", ["~~~\na\n```\n\nb\n~~~", "after"]],
    ["a longer closing run, indented up to three blanks", "```\na\n   `````  \n\nafter", ["```\na\n   `````  ", "after"]],
    ["backticks in the info string open no fence", "``` a`b\n\nafter", ["``` a`b", "after"]],
  ])("a code block closes only as CommonMark closes it: %s", (_what, text, blocks) => {
    expect(split_blocks(text, 1)).toEqual(blocks);
  });
  it("keeps a text with link references or footnotes whole, so references find their definitions", () => {
    for (const text of ["See [the notes][n].\n\nMore.\n\n[n]: https://example.com", "A claim.[^1]\n\nMore.\n\n[^1]: The source."]) {
      expect(split_blocks(text, 1)).toEqual([text]);
    }
    expect(split_blocks("[not a definition] here\n\nMore.", 1)).toHaveLength(2);
  });
});
