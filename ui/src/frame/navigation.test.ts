import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeDaemon, answer, make_store, session, turn, until } from "../conversations/fake-daemon";
import type { Machine } from "../stores/app-state";
import { AppStore } from "../stores/app-store";
import { MachineBinding } from "./machine-binding";
import { attach_conversations, conversation_target, show_conversation, show_new_chat } from "./navigation";
import { pending_chat, start_chat_with, try_send_pending } from "../composer/start-chat";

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
