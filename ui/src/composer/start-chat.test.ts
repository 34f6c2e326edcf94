import { afterEach, describe, expect, it } from "vitest";
import { AppStore } from "../stores/app-store";
import { attach_conversations } from "../frame/navigation";
import { pending_chat, set_pending_chat, start_chat_with, try_send_pending, type ChatTarget } from "./start-chat";

/** The selected computer "m1" with its conversation store bound, a conversation open. */
function bound_computer(submitting: boolean) {
  const app = new AppStore(null);
  app.set({ activeMachineId: "m1" });
  const calls: string[] = [];
  attach_conversations({
    boundTo: (id) => id === "m1",
    ready: true,
    submitting,
    sessionId: "s1",
    sessions: [],
    open: (id) => void calls.push(`open ${id}`),
    newChat: () => void calls.push("newChat"),
    openWhenListed: (_machineId, id) => void calls.push(`openWhenListed ${id}`),
  });
  return { app, calls };
}

function store(over: Partial<ChatTarget> = {}) {
  const sent: string[] = [];
  const target: ChatTarget = {
    machineId: "m1",
    ready: true,
    loading: false,
    error: "",
    sessionId: null,
    submitting: false,
    submit: async (prompt) => {
      sent.push(prompt);
      return true;
    },
    ...over,
  };
  return { target, sent };
}

afterEach(() => {
  attach_conversations(null);
  set_pending_chat(null);
});

describe("asking an agent from the palette", () => {
  it("keeps the request for the new chat it starts, and sends it there", () => {
    const { app, calls } = bound_computer(false);
    start_chat_with(app, "m1", "check the disk", "claude");
    expect(calls).toEqual(["newChat"]);
    const { target, sent } = store();
    try_send_pending(target);
    expect(sent).toEqual(["check the disk"]);
    expect(pending_chat()).toBeNull();
  });

  it("drops the request when no new chat can start, so a later new chat does not send it", () => {
    const { app, calls } = bound_computer(true);
    start_chat_with(app, "m1", "check the disk", "claude");
    expect(calls).toEqual([]);
    expect(pending_chat()).toBeNull();
    const { target, sent } = store();
    try_send_pending(target);
    expect(sent).toEqual([]);
  });

  it.each([
    ["its list could not be read", false, { ready: false, error: "Update qeld on this computer to support conversations." }],
    ["its list is still loading", true, { ready: false, loading: true }],
    ["a conversation is open", true, { sessionId: "s1" }],
  ] as const)("on a computer where %s, the request is kept: %s", (_what, kept, over) => {
    set_pending_chat({ machineId: "m1", prompt: "check the disk", runner: "" });
    const { target, sent } = store(over);
    try_send_pending(target);
    expect(sent).toEqual([]);
    expect(pending_chat()?.prompt ?? null).toBe(kept ? "check the disk" : null);
  });
});
