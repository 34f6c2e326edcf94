import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeDaemon, answer, make_store, session, turn, until } from "../conversations/fake-daemon";
import type { Machine } from "../stores/app-state";
import { AppStore } from "../stores/app-store";
import { MachineBinding } from "./machine-binding";
import { attach_conversations, conversation_target, show_conversation, show_new_chat } from "./navigation";
import { ASKED_AGAIN, NEEDS_PAIRING, WENT_ELSEWHERE, pending_chat, start_chat_with, try_send_pending, watch_kept_chats } from "../composer/start-chat";
import { ChangeSignal } from "../conversations/context";

let daemon: FakeDaemon;
beforeEach(async () => {
  daemon = await new FakeDaemon().start();
});
afterEach(async () => {
  attach_conversations(null);
  await daemon.close();
});

/**
 * A computer that remembers conversation "a", bound while its list is held back: answers once the
 * list has been asked for, with `release` to let it arrive.
 */
async function bound_while_listing() {
  let release!: () => void;
  const held = new Promise<void>((r) => (release = r));
  daemon
    .on("GET /health", { body: { apiVersion: 3, features: [] } })
    .on("GET /sessions", async () => {
      await held;
      return { body: { sessions: [session("a"), session("b")] } };
    })
    .on("GET /collab", { body: { requests: [] } })
    .on("GET /sessions/a", { body: answer("a", [turn("a", 1)]) })
    .on("GET /sessions/b", { body: answer("b", [turn("b", 1)]) });
  const machine: Machine = { id: "m", name: "Mac", addresses: [{ id: "m-a", url: daemon.url }] };
  const app = new AppStore(null);
  app.set({ machines: [machine], activeMachineId: "m", savedSessions: { m: "a" } });
  const { store } = make_store();
  attach_conversations(conversation_target(store));
  const binding = new MachineBinding(store, app, () => {});
  binding.select(machine);
  await until(() => daemon.requests("GET /sessions").length === 1, "the list request");
  return { app, store, binding, release };
}

describe("showing a conversation", () => {
  it("while the selected computer's list loads opens it once the list arrives, and it is remembered", async () => {
    const { app, store, binding, release } = await bound_while_listing();
    // A notification or a Needs you card is clicked meanwhile.
    show_conversation(app, "m", "b");
    release();
    await until(() => store.ready && store.tasks.length === 1, "the conversation");
    expect(store.sessionId).toBe("b");
    expect(daemon.requests("GET /sessions/a")).toEqual([]);
    binding.storeChanged("m");
    expect(app.state.savedSessions.m).toBe("b");
  });
});

describe("a new chat or an Ask while the selected computer's list loads", () => {
  it("stays a new chat once the list arrives", async () => {
    const { app, store, binding, release } = await bound_while_listing();
    show_new_chat(app, "m"); // Mod+N while the list loads
    release();
    await until(() => store.ready, "the list");
    binding.storeChanged("m");
    expect([store.sessionId, app.state.savedSessions.m]).toEqual([null, null]);
  });
  it("an Ask from the palette while the list loads is sent then, not with a later unrelated new chat", async () => {
    const { app, store, release } = await bound_while_listing();
    daemon
      .on("POST /tasks", { body: { id: "c-t1", sessionId: "c", status: "queued", eventId: 1, createdAt: "2026-05-01T00:00:00Z" } })
      .on("GET /sessions/c", { body: answer("c", [turn("c", 1, { id: "c-t1", status: "queued", eventId: 1 })]) });
    start_chat_with(app, "m", "do x", "");
    release();
    await until(() => store.ready, "the list");
    try_send_pending(store);
    expect(pending_chat()).toBeNull();
    await until(() => daemon.requests("POST /tasks").length === 1 && !store.submitting, "the Ask sent");
    // A new conversation with the asked text, not a turn of the conversation remembered before.
    expect(daemon.requests("POST /tasks")[0]!.body).toEqual({ prompt: "do x" });
    expect(store.sessionId).toBe("c");
    // A new chat the user starts afterwards is sent nothing.
    show_new_chat(app, "m");
    try_send_pending(store);
    expect([store.sessionId, daemon.requests("POST /tasks").length]).toEqual([null, 1]);
  });
});

describe("showing a conversation while the selected computer's list cannot be read", () => {
  it.each([
    ["a conversation", "b", "b"],
    ["a new chat", null, null],
  ] as const)("%s asked for then opens once Retry reads the list", async (_what, asked, opened) => {
    let fail = true;
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    daemon
      .on("GET /health", { body: { apiVersion: 3, features: [] } })
      .on("GET /sessions", async () => {
        await held;
        return fail ? { status: 500, body: { error: "list broke" } } : { body: { sessions: [session("a"), session("b")] } };
      })
      .on("GET /collab", { body: { requests: [] } })
      .on("GET /sessions/a", { body: answer("a", [turn("a", 1)]) })
      .on("GET /sessions/b", { body: answer("b", [turn("b", 1)]) });
    const machine: Machine = { id: "m", name: "Mac", addresses: [{ id: "m-a", url: daemon.url }] };
    const app = new AppStore(null);
    app.set({ machines: [machine], activeMachineId: "m", savedSessions: { m: "a" } });
    const { store } = make_store();
    attach_conversations(conversation_target(store));
    const binding = new MachineBinding(store, app, () => {});
    binding.select(machine);
    await until(() => daemon.requests("GET /sessions").length === 1, "the list request");
    if (asked === null) show_new_chat(app, "m");
    else show_conversation(app, "m", asked);
    release();
    await until(() => store.error !== "", "the failed list");
    expect(store.ready).toBe(false);
    // Asked again while the error shows: the wish stands.
    if (asked !== null) show_conversation(app, "m", asked);
    fail = false;
    store.retrySync();
    await until(() => store.ready, "the list");
    if (opened !== null) await until(() => store.tasks.length === 1, "the conversation");
    expect(store.sessionId).toBe(opened);
    expect(store.error).toBe("");
    expect(daemon.requests("GET /sessions/a")).toEqual([]);
    binding.storeChanged("m");
    expect(app.state.savedSessions.m).toBe(opened);
  });
});

describe("an Ask from the palette while a message is being sent", () => {
  let stop = () => {};
  afterEach(() => stop());

  /**
   * A computer whose list is read, with a POST /tasks held until `release`, answering `first`; the
   * kept request is followed from the stores, with no view shown. `meanwhile` is what the user does
   * while the send runs.
   */
  async function sending(first: { status?: number; body: unknown }, meanwhile: (app: AppStore, binding: MachineBinding) => void = () => {}) {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let posts = 0;
    daemon
      .on("GET /health", { body: { apiVersion: 3, features: [] } })
      .on("GET /sessions", { body: { sessions: [session("a")] } })
      .on("GET /collab", { body: { requests: [] } })
      .on("GET /sessions/a", { body: answer("a", [turn("a", 1)]) })
      .on("GET /sessions/new", { body: answer("new", []) })
      .on("GET /sessions/asked", { body: answer("asked", []) })
      .on("POST /tasks", async () => {
        posts += 1;
        if (posts > 1) return { body: { id: "t2", sessionId: "asked", status: "running", eventId: 1 } };
        await held;
        return first;
      });
    const machine: Machine = { id: "m", name: "Mac", addresses: [{ id: "m-a", url: daemon.url }] };
    const app = new AppStore(null);
    app.set({ machines: [machine], activeMachineId: "m", savedSessions: { m: null } });
    const signal = new ChangeSignal();
    const { store } = make_store(signal.bump);
    attach_conversations(conversation_target(store));
    const binding = new MachineBinding(store, app, () => {});
    binding.select(machine);
    await until(() => store.ready, "the list");
    const told: string[] = [];
    stop = watch_kept_chats(app, store, signal.subscribe, (title, why) => void told.push(`${title} · ${why}`));
    const sent = store.submit("first message");
    await until(() => daemon.requests("POST /tasks").length === 1, "the send");
    start_chat_with(app, "m", "check the disk", "");
    expect(daemon.requests("POST /tasks")).toHaveLength(1);
    meanwhile(app, binding);
    release();
    await sent;
    return { app, store, told };
  }

  it.each([
    ["Needs you is shown", (app: AppStore) => app.set({ view: "needs" }), null, "needs"],
    ["a conversation is opened", (app: AppStore) => show_conversation(app, "m", "a"), "a", "chat"],
  ] as const)("is dropped with a word to the user when %s during the send, which stays where the user went", async (_what, act, open, view) => {
    const { app, store, told } = await sending({ body: { id: "t1", sessionId: "new", status: "running", eventId: 1 } }, act);
    if (open !== null) await until(() => store.tasks.length === 1, "the conversation opened");
    expect(told).toEqual([`"check the disk" was not sent · ${WENT_ELSEWHERE}`]);
    expect([store.sessionId, app.state.view, pending_chat()]).toEqual([open ?? "new", view, null]);
    expect(daemon.requests("POST /tasks")).toHaveLength(1);
  });

  it.each([
    // As the window does: the binding lets go of the conversation store.
    ["the binding lets go of the store", true],
    ["the store stays as it was", false],
  ] as const)("is dropped, saying so, when its computer needs pairing during the send and %s", async (_what, rebind) => {
    const { told } = await sending({ body: { id: "t1", sessionId: "new", status: "running", eventId: 1 } }, (app, binding) => {
      app.markNeedsPairing("m", "m-a");
      if (rebind) binding.select(app.machine("m"));
    });
    await until(() => told.length > 0, "the word to the user");
    expect(told).toEqual([`"check the disk" was not sent · ${NEEDS_PAIRING}`]);
    expect(pending_chat()).toBeNull();
    expect(daemon.requests("POST /tasks")).toHaveLength(1);
  });

  it("asked for twice during the send, the second takes the place of the first, which is said", async () => {
    const { store, told } = await sending({ body: { id: "t1", sessionId: "new", status: "running", eventId: 1 } }, (app) =>
      start_chat_with(app, "m", "free some space", ""),
    );
    await until(() => daemon.requests("POST /tasks").length === 2, "the asked chat");
    expect(daemon.requests("POST /tasks").map((r) => r.body)).toEqual([{ prompt: "first message" }, { prompt: "free some space" }]);
    expect(told).toEqual([`"check the disk" was not sent · ${ASKED_AGAIN}`]);
    await until(() => store.sessionId === "asked", "the asked chat open");
  });

  it("starts its own new chat once the send has gone", async () => {
    const { store, told } = await sending({ body: { id: "t1", sessionId: "new", status: "running", eventId: 1 } });
    await until(() => daemon.requests("POST /tasks").length === 2, "the asked chat");
    // A new chat: no conversation named, and the conversation sent to is left as it was.
    expect(daemon.requests("POST /tasks").map((r) => r.body)).toEqual([{ prompt: "first message" }, { prompt: "check the disk" }]);
    await until(() => store.sessionId === "asked", "the asked chat open");
    expect(told).toEqual([]);
    expect(pending_chat()).toBeNull();
  });

  it("is dropped with a word to the user when the send failed, whose error stays in view", async () => {
    const { store, told } = await sending({ status: 500, body: { error: "turn refused" } });
    expect(told).toEqual([`"check the disk" was not sent · The message being sent before it did not go through.`]);
    expect(store.error).toBe("turn refused");
    expect(daemon.requests("POST /tasks")).toHaveLength(1);
    expect(pending_chat()).toBeNull();
  });
});
