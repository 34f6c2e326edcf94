import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeDaemon, answer, make_store, session, turn, until } from "../conversations/fake-daemon";
import type { Machine } from "../stores/app-state";
import { AppStore } from "../stores/app-store";
import { MachineBinding } from "./machine-binding";
import { attach_conversations, conversation_target, show_new_chat } from "./navigation";
import { pending_chat, start_chat_with, try_send_pending } from "../composer/start-chat";

let daemon: FakeDaemon;
beforeEach(async () => {
  daemon = await new FakeDaemon().start();
});
afterEach(async () => {
  attach_conversations(null);
  await daemon.close();
});

describe("a new chat or an Ask while the selected computer's list loads", () => {
  it("stays a new chat once the list arrives", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    daemon
      .on("GET /health", { body: { apiVersion: 3, features: [] } })
      .on("GET /sessions", async () => {
        await held;
        return { body: { sessions: [session("a"), session("b")] } };
      })
      .on("GET /collab", { body: { requests: [] } })
      .on("GET /sessions/a", { body: answer("a", [turn("a", 1)]) });
    const machine: Machine = { id: "m", name: "Mac", addresses: [{ id: "m-a", url: daemon.url }] };
    const app = new AppStore(null);
    app.set({ machines: [machine], activeMachineId: "m", savedSessions: { m: "a" } });
    const { store } = make_store();
    attach_conversations(conversation_target(store));
    const binding = new MachineBinding(store, app, () => {});
    binding.select(machine);
    await until(() => daemon.requests("GET /sessions").length === 1, "the list request");
    show_new_chat(app, "m"); // Mod+N while the list loads
    release();
    await until(() => store.ready, "the list");
    binding.storeChanged("m");
    expect([store.sessionId, app.state.savedSessions.m]).toEqual([null, null]);
  });
  it("an Ask from the palette while the list loads is sent then, not with a later unrelated new chat", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    daemon
      .on("GET /health", { body: { apiVersion: 3, features: [] } })
      .on("GET /sessions", async () => {
        await held;
        return { body: { sessions: [session("a"), session("b")] } };
      })
      .on("GET /collab", { body: { requests: [] } })
      .on("GET /sessions/a", { body: answer("a", [turn("a", 1)]) });
    const machine: Machine = { id: "m", name: "Mac", addresses: [{ id: "m-a", url: daemon.url }] };
    const app = new AppStore(null);
    app.set({ machines: [machine], activeMachineId: "m", savedSessions: { m: "a" } });
    const { store } = make_store();
    attach_conversations(conversation_target(store));
    const binding = new MachineBinding(store, app, () => {});
    binding.select(machine);
    await until(() => daemon.requests("GET /sessions").length === 1, "the list request");
    start_chat_with(app, "m", "do x", "");
    release();
    await until(() => store.ready, "the list");
    try_send_pending(store);
    expect(pending_chat()).toBeNull();
  });
});
