import { describe, expect, it } from "vitest";
import { use_sim } from "../daemon/sim-harness";
import { EventStream } from "../daemon/event-stream";
import { MemoryHistoryBridge } from "../history/bridge";
import { ConversationStore } from "./store";
import { until } from "./fake-daemon";

// The store against the simulated daemon over real sockets, with the real event streams.

const sim = use_sim((s) => s.control("config", { retry: 250 }));
const control = sim.control;

function make() {
  const lines: string[] = [];
  const bridge = new MemoryHistoryBridge();
  const store = new ConversationStore(
    () => {},
    (t) => lines.push(t),
    (url, options) => new EventStream(url, options),
    bridge,
  );
  return { store, lines, bridge };
}

const turn_messages = (store: ConversationStore, taskId: string) => (store.session?.messages ?? []).filter((m) => m.taskId === taskId);

describe("the store with qeld-sim", () => {
  it("starts a conversation and follows its turn to the end, then keeps a copy", async () => {
    await control("agent", { stepMs: 3 });
    const { store, bridge } = make();
    await store.setMachine("m", sim.url, null);
    expect([store.ready, store.history, store.collab]).toEqual([true, true, true]);
    expect(await store.submit("Write a python script that counts words")).toBe(true);
    const taskId = store.currentTask!.id;
    await until(() => store.currentTask?.status === "succeeded" && store.sync === "" && store.recovering === null, "the end of the turn");
    const messages = turn_messages(store, taskId);
    expect(messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(messages[1].content).toContain("```python");
    expect(store.sessions[0]).toMatchObject({ id: store.sessionId, status: "succeeded" });
    expect(store.canSend).toBe(true);
    await store.writes;
    const copy = await bridge.load("m", store.sessionId!, null, 20);
    expect(copy!.turns.map((t) => t.task.status)).toEqual(["succeeded"]);
  });

  it("loses and doubles nothing when the daemon goes away mid-turn and comes back", async () => {
    await control("agent", { stepMs: 25 });
    const { store, lines } = make();
    await store.setMachine("m", sim.url, null);
    await store.submit("Explain what a closure is in TypeScript");
    const taskId = store.currentTask!.id;
    await until(() => turn_messages(store, taskId).some((m) => m.role === "assistant"), "the first words");
    await control("away", { away: true });
    await until(() => store.sync === "offline", "the offline state");
    expect(store.canSend).toBe(false);
    await new Promise((r) => setTimeout(r, 300));
    await control("away", { away: false });
    await until(() => store.currentTask?.status === "succeeded" && store.sync === "" && store.recovering === null, "the end of the turn");
    expect(lines).toContain("SSE interrupted; reconnecting and restoring history");
    const daemon = (await fetch(`${sim.url}/sessions/${store.sessionId}`, { headers: { Authorization: "Bearer tok" } }).then((r) => r.json())) as {
      session: { messages: { id: string; content: string }[] };
    };
    expect(turn_messages(store, taskId).map((m) => [m.id, m.content])).toEqual(daemon.session.messages.map((m) => [m.id, m.content]));
  });

  it("stops a running turn", async () => {
    await control("agent", { stepMs: 5, hold: true });
    const { store } = make();
    await store.setMachine("m", sim.url, null);
    await store.submit("Refactor the parser");
    await until(() => store.currentTask?.status === "running", "the running turn");
    const stopping = store.cancel();
    expect(store.cancelling).toBe(true);
    await stopping;
    await until(() => store.currentTask?.status === "cancelled", "the cancelled turn");
    expect(store.cancelling).toBe(false);
  });
});
