import { createElement } from "react";
import { renderToString } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { AgentBadge } from "../badges/badges";
import { activity_label, ActivityRow } from "./activity-row";
import { AssistantReply, footer_parts, QueuedLine } from "./items";
import { CollabPanel } from "./collab-panel";
import { collab_title } from "./collab";
import { mention_candidates } from "../composer/mentions";
import type { Activity, CollabRequest, Session, Task } from "../conversations/types";

// Fields of daemon records with a type other than the documented one are drawn as empty, never
// thrown on: a throw replaces the whole conversation (or, outside it, the whole window).

const odd = <T,>(value: unknown) => value as T;

describe("daemon fields of an unexpected type", () => {
  it.each([
    ["a runner that is a number", () => renderToString(createElement(AgentBadge, { runner: odd<string>(5) }))],
    ["an activity kind that is a number", () => activity_label(odd<Activity>({ id: "a", kind: 5 }))],
    [
      "a tool named like an object property",
      () => renderToString(createElement(ActivityRow, { activity: odd<Activity>({ id: "a", kind: "tool", tool: "constructor", title: "x" }), sessions: [], baseUrl: "" })),
    ],
    [
      "a queue reason named like an object property",
      () => renderToString(createElement(QueuedLine, { task: odd<Task>({ id: "t", status: "queued", queueReason: "__proto__" }), cancelling: false, onCancel: () => {} })),
    ],
    [
      "a turn model that is an object",
      () =>
        renderToString(
          createElement(AssistantReply, {
            message: { id: "m", role: "assistant", content: "hi" } as never,
            task: odd<Task>({ id: "t", model: { id: "x" } }),
            baseUrl: "",
          }),
        ),
    ],
    ["a listed conversation whose title is a number, asked for by a word", () => mention_candidates([odd<Session>({ id: "abc", title: 7 })], "fix")],
    [
      "a listed conversation whose handle is a number, named by a collaboration step",
      () => collab_title(odd<Activity>({ id: "a", server: "qel-mcp", tool: "send_request", arguments: { to: "@ops" } }), [odd<Session>({ id: "abc", handle: 7 })]),
    ],
    [
      "a collaboration request whose text is an object",
      () =>
        renderToString(
          createElement(CollabPanel, {
            requests: [odd<CollabRequest>({ id: "r", from: "x", to: "y", status: "open", text: { body: "x" } })],
            sessionId: "y",
            baseUrl: "",
            cancelRequest: async () => "",
          }),
        ),
    ],
  ])("%s does not throw", (_what, draw) => {
    expect(draw).not.toThrow();
  });

  it("a token count given as text is left out of the sum, not joined to it", () => {
    const task = odd<Task>({ id: "t", status: "succeeded", usage: { inputTokens: "1200", outputTokens: 300 } });
    expect(footer_parts(task)).toEqual(["300 tokens"]);
  });
});
