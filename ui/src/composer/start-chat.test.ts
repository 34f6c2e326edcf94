import { afterEach, describe, expect, it } from "vitest";
import { AppStore } from "../stores/app-store";
import { attach_conversations } from "../frame/navigation";
import { LEFT_COMPUTER, NEEDS_PAIRING, SEND_FAILED, not_sent, pending_chat, set_pending_chat, start_chat_with, try_send_pending, type ChatTarget } from "./start-chat";
import { Store } from "../stores/store";
import { ComposerText, follow_delivered } from "./text-store";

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
    canSend: true,
    heldBack: () => {},
    submit: async (prompt) => {
      sent.push(prompt);
      return true;
    },
    newChat: () => {},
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

  it("keeps a request made while a message is being sent, and starts its own new chat once the send has gone", () => {
    const { app, calls } = bound_computer(true);
    start_chat_with(app, "m1", "check the disk", "claude");
    expect(calls).toEqual([]);
    expect(pending_chat()?.prompt).toBe("check the disk");
    const told: string[] = [];
    const tell = (title: string, why: string) => void told.push(`${title}: ${why}`);
    // Still sending: nothing yet.
    const sending = store({ sessionId: "s1", submitting: true });
    try_send_pending(sending.target, tell);
    expect(sending.sent).toEqual([]);
    // Sent: the conversation it went to stays as it is, and a new chat takes the request.
    let fresh = false;
    const { target, sent } = store({ sessionId: "s1" });
    target.newChat = () => {
      fresh = true;
      target.sessionId = null;
    };
    try_send_pending(target, tell);
    expect([fresh, sent]).toEqual([true, ["check the disk"]]);
    expect(pending_chat()).toBeNull();
    expect(told).toEqual([]);
  });

  it.each([
    ["is being read again", { ready: false, loading: true }, false, null],
    ["is between two reads", { ready: false, loading: false }, false, null],
    ["needs pairing", { ready: false, loading: false, error: "qeld refused the credential" }, true, NEEDS_PAIRING],
    ["cannot be read", { ready: false, loading: false, error: "unreachable" }, false, "unreachable"],
  ] as const)("a request kept during a send waits while its computer %s, or says why it was dropped", (_what, over, pairing, why) => {
    set_pending_chat({ machineId: "m1", prompt: "check the disk", runner: "", afterSend: true });
    const told: string[] = [];
    const { target, sent } = store({ sessionId: "s1", ...over });
    try_send_pending(target, (title, reason) => void told.push(`${title}: ${reason}`), pairing);
    expect(sent).toEqual([]);
    expect(told).toEqual(why === null ? [] : [`${not_sent("check the disk")}: ${why}`]);
    expect(pending_chat() !== null).toBe(why === null);
  });

  it.each([
    ["the send failed", { error: "qeld refused the turn" }, SEND_FAILED],
    ["another computer was selected", { machineId: "m2" }, LEFT_COMPUTER],
  ] as const)("drops a request made while a message was being sent and says so when %s", (_what, over, why) => {
    set_pending_chat({ machineId: "m1", prompt: "check the disk", runner: "", afterSend: true });
    const told: string[] = [];
    let fresh = false;
    const { target, sent } = store({ sessionId: "s1", newChat: () => void (fresh = true), ...over });
    try_send_pending(target, (title, reason) => void told.push(`${title}: ${reason}`));
    expect([fresh, sent, pending_chat()]).toEqual([false, [], null]);
    expect(told).toEqual([`${not_sent("check the disk")}: ${why}`]);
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

  it.each([
    ["an empty draft", "", "check the disk"],
    ["a draft of the same words", "check the disk  ", "check the disk"],
    ["a draft of its own", "rename the photos", "rename the photos\n\ncheck the disk"],
  ] as const)("a new chat that cannot send now keeps the prompt in the composer, after %s, and has the store say why", (_what, draft, kept) => {
    set_pending_chat({ machineId: "m1", prompt: "check the disk", runner: "" });
    const text = new ComposerText();
    text.setText(draft);
    let held = 0;
    const { target, sent } = store({ canSend: false, heldBack: () => void (held += 1) });
    try_send_pending(target, () => {}, false, text);
    expect([sent, text.state.text, held, pending_chat()]).toEqual([[], kept, 1, null]);
  });

  it.each([
    ["fails in words on the new chat: the prompt stays in its composer", false, { error: "Studio is not reachable. Your message was not sent." }, "", "check the disk"],
    ["fails in words after a draft of its own: both stay", false, { error: "Studio is not reachable. Your message was not sent." }, "rename the photos", "rename the photos\n\ncheck the disk"],
    ["goes: the draft had before comes back", true, {}, "rename the photos", "rename the photos"],
    ["is answered after another conversation was opened: nothing is left in that one's composer", false, { sessionId: "s2" }, "", ""],
    ["is answered after another new chat was started: that one's composer stays as it was", false, {}, "", ""],
  ] as const)("an asked prompt is shown in the composer while it is sent, and when its send %s", async (_what, ok, after, draft, kept) => {
    set_pending_chat({ machineId: "m1", prompt: "check the disk", runner: "" });
    const text = new ComposerText();
    text.setText(draft);
    const { target } = store();
    let shown = "";
    target.submit = async () => {
      shown = text.state.text;
      Object.assign(target, after);
      return ok;
    };
    try_send_pending(target, () => {}, false, text);
    await new Promise((r) => setTimeout(r, 0));
    expect([shown.endsWith("check the disk"), text.state.text]).toEqual([true, kept]);
  });

  it("an asked prompt whose send got no answer, put after a draft, leaves the composer once it turns out to have arrived, and the draft stays", async () => {
    set_pending_chat({ machineId: "m1", prompt: "check the disk", runner: "" });
    const text = new ComposerText();
    text.setText("rename the photos");
    const { target } = store();
    // The store's news of a message that arrived after all, as the composer follows it.
    const news = new (class extends Store<null> {
      delivered: { prompt: string; count: number } | null = null;
      arrive(prompt: string) {
        this.delivered = { prompt, count: (this.delivered?.count ?? 0) + 1 };
        this.notify();
      }
    })(null);
    follow_delivered(news, news.subscribe, text);
    target.submit = async () => {
      Object.assign(target, { error: "Studio did not answer in time. Your message may have been sent." });
      return false;
    };
    try_send_pending(target, () => {}, false, text);
    await new Promise((r) => setTimeout(r, 0));
    expect(text.state.text).toBe("rename the photos\n\ncheck the disk");
    news.arrive("check the disk");
    expect(text.state.text).toBe("rename the photos");
  });
});
