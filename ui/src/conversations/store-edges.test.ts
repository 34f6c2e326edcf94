import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeDaemon, answer, make_store, session, turn, until } from "./fake-daemon";
import type { ConversationStore } from "./store";

let daemon: FakeDaemon;
let other: FakeDaemon;
const HEALTH_HISTORY = { body: { apiVersion: 3, features: ["sessionHistory", "agentCollaboration"] } };

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(async () => {
  daemon = await new FakeDaemon().start();
  other = await new FakeDaemon().start();
  for (const d of [daemon, other]) d.on("GET /collab", { body: { requests: [] } }).on("GET /health", HEALTH_HISTORY);
});
afterEach(async () => {
  await daemon.close();
  await other.close();
});

describe("offline copies and answers across a switch of computer", () => {
  it("deleting a conversation, then switching computer before DELETE answers, removes its copy under the first computer", async () => {
    const { store, bridge } = make_store();
    const gate = deferred<void>();
    await bridge.save("m", session("t"), 2, [turn("t", 1)], false, []);
    daemon.on("GET /sessions", { body: { sessions: [session("s"), session("t")] } }).on("DELETE /sessions/t", async () => {
      await gate.promise;
      return { status: 204 };
    });
    other.on("GET /sessions", { body: { sessions: [] } });
    await store.setMachine("m", daemon.url, null);
    const remove = vi.spyOn(bridge, "remove");
    const deleting = store.deleteSession("t");
    await until(() => daemon.requests("DELETE /sessions/t").length === 1, "the DELETE");
    await store.setMachine("m2", other.url, null, "k2");
    gate.resolve();
    await deleting;
    await store.writes;
    expect(remove.mock.calls).toEqual([["m", "t"]]);
    expect(await bridge.load("m", "t", null, 20)).toBeNull();
  });

  it("a PATCH answered after switching computer does not put the first computer's conversation into the second's list", async () => {
    const { store } = make_store();
    const gate = deferred<void>();
    daemon.on("GET /sessions", { body: { sessions: [session("s")] } }).on("PATCH /sessions/s", async () => {
      await gate.promise;
      return { body: session("s", { title: "Renamed" }) };
    });
    other.on("GET /sessions", { body: { sessions: [session("x")] } });
    await store.setMachine("m", daemon.url, null);
    const patching = store.patchSession("s", { title: "Renamed" });
    await until(() => daemon.requests("PATCH /sessions/s").length === 1, "the PATCH");
    await store.setMachine("m2", other.url, null);
    gate.resolve();
    await patching;
    expect(store.sessions.map((s) => s.id)).toEqual(["x"]);
  });

  it.each([
    ["a handle given", "PATCH /sessions/s", { body: session("s", { handle: "scout" }) }, (store: ConversationStore) => store.setHandle("s", "scout", false)],
    ["an answer that fails", "POST /tasks/t/questions/q/answer", { status: 500, body: { error: "gone" } }, (store: ConversationStore) => store.answer({ id: "q", taskId: "t" }, {})],
    ["a request cancel that fails", "POST /collab/requests/r/cancel", { status: 500, body: { error: "gone" } }, (store: ConversationStore) => store.cancelRequest("r", false)],
  ])("%s after switching computer changes nothing on the second", async (_what, route, reply, call) => {
    const { store } = make_store();
    const gate = deferred<void>();
    daemon.on("GET /sessions", { body: { sessions: [session("s")] } }).on(route, async () => {
      await gate.promise;
      return reply;
    });
    other.on("GET /sessions", { body: { sessions: [session("x")] } });
    await store.setMachine("m", daemon.url, null);
    const pending = call(store);
    await until(() => daemon.requests(route).length === 1, "the request");
    await store.setMachine("m2", other.url, null);
    gate.resolve();
    await pending;
    expect([store.sessions, store.error]).toEqual([[session("x")], ""]);
  });

  it("a list with a null element does not leave the binding loading for ever", async () => {
    const { store } = make_store();
    daemon.on("GET /sessions", { body: { sessions: [null, session("a")] } });
    await store.setMachine("m", daemon.url, null).catch(() => {});
    expect([store.ready, store.loading]).toEqual([true, false]);
  });

  it("a numeric history cursor reaches the bridge as a number (history_save reads cursor as text)", async () => {
    const { store, bridge } = make_store();
    const save = vi.spyOn(bridge, "save");
    const turns = Array.from({ length: 3 }, (_, i) => turn("s", i + 21));
    daemon.on("GET /sessions", { body: { sessions: [session("s")] } }).on("GET /sessions/s/history", { body: answer("s", turns, { rev: 9, before: 20 }) });
    await store.setMachine("m", daemon.url, "s");
    await until(() => save.mock.calls.length > 0, "a save");
    await store.writes;
    const cursor = save.mock.calls[0][3][0].cursor;
    expect(typeof cursor).toBe("string");
  });
});

describe("fields of the wrong type in a history answer", () => {
  it.each([
    ["a turn whose id is a number", { id: 7 }, {}],
    ["a fractional seq", { seq: 2.5 }, {}],
    ["a rev beyond whole numbers", { rev: 2 ** 60 }, {}],
    ["a fractional revision of the answer", {}, { rev: 9.5 }],
  ])("%s is read as absent, so what is saved has the stored types", async (_what, task, extra) => {
    const { store, bridge } = make_store();
    const save = vi.spyOn(bridge, "save");
    const turns = [turn("s", 1), turn("s", 2)];
    const bad = { ...turns[1], task: { ...turns[1].task, ...task } };
    daemon
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s/history", { body: answer("s", [turns[0], bad as (typeof turns)[number]], { rev: 9, ...extra }) });
    await store.setMachine("m", daemon.url, "s");
    await until(() => save.mock.calls.length > 0, "a save");
    await store.writes;
    const [, , syncRev, bundles] = save.mock.calls[0];
    const whole = (n: unknown) => n === undefined || Number.isSafeInteger(n);
    expect(whole(syncRev)).toBe(true);
    expect(bundles.every((b) => typeof b.task.id === "string" && whole(b.task.seq) && whole(b.task.rev))).toBe(true);
    expect(bundles.length).toBeGreaterThan(0);
  });
});

describe("steps and questions of an answer that are no list of records", () => {
  const step = { id: "s-a1", taskId: "s-t1", kind: "tool", title: "Read", status: "completed" };
  const question = { id: "s-q1", taskId: "s-t1", kind: "question", status: "pending", text: "Which?" };
  it.each([
    ["lists sent as objects", { activities: { a: 1 }, questions: { a: 1 } }, [], []],
    ["lists sent as null", { activities: null, questions: null }, [], []],
    ["entries that are null or no record", { activities: [null, step, 3, [step]], questions: [question, null, "q"] }, [step], [question]],
    ["lists of records", { activities: [step], questions: [question] }, [step], [question]],
  ])("%s: the conversation holds only the records", async (_what, extra, activities, questions) => {
    const { store } = make_store();
    daemon
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s/history", { body: answer("s", [turn("s", 1)], { rev: 1, ...extra }) });
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.session?.id === "s" && !store.loading && store.sync === "", "the conversation");
    expect({ activities: store.activities, questions: store.questions }).toEqual({ activities, questions });
  });
});

describe("a new turn answered without an id", () => {
  it.each([
    ["no id", {}],
    ["a numeric id", { id: 7 }],
  ])("with %s fails the send with a clear error", async (_what, id) => {
    const { store } = make_store();
    daemon
      .on("GET /sessions", { body: { sessions: [] } })
      .on("POST /tasks", { body: { sessionId: "s", status: "queued", eventId: 0, ...id } });
    await store.setMachine("m", daemon.url, null);
    expect(await store.submit("hello")).toBe(false);
    expect([store.error, store.sessionId, store.tasks.length]).toEqual(["Invalid turn from qeld: it has no id.", null, 0]);
  });
});

describe("older turns without a cursor", () => {
  it("older turns without any cursor end with an error instead of reloading the newest page each time", async () => {
    const { store } = make_store();
    daemon
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s/history", { body: answer("s", [turn("s", 5), turn("s", 6)], { rev: 3 }) });
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.tasks.length === 2 && !store.loading, "the conversation");
    for (let i = 0; i < 3; i++) await store.loadOlder();
    expect(store.hasOlder && store.olderError === "").toBe(false);
  });
});

describe("older turns after the copy went away", () => {
  it("older turns after the copy went away (cleared) leave no gap", async () => {
    const { store, bridge } = make_store();
    const turns = Array.from({ length: 36 }, (_, i) => turn("s", i + 5));
    await bridge.save("m", session("s"), 9, turns.map((t, i) => (i === 0 ? { ...t, cursor: "seq-5" } : t)), false, []);
    daemon
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s/history", (req) =>
        req.query.has("since")
          ? { body: answer("s", [], { rev: 9 }) }
          : req.query.get("before") === "seq-5"
            ? { body: answer("s", [1, 2, 3, 4].map((n) => turn("s", n)), { rev: 9 }) }
            : req.query.toString() === "limit=20"
              ? { body: answer("s", turns.slice(-20), { rev: 9, before: "seq-21" }) }
              : { status: 500, body: { error: "unexpected " + req.query.toString() } },
      );
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.tasks.length === 20 && store.sync === "" && !store.loading, "the copy");
    await bridge.clear(); // Settings › Clear saved copies
    await store.loadOlder();
    const seqs = store.tasks.map((t) => t.seq as number);
    await store.writes;
    store.newChat();
    await store.open("s");
    await until(() => store.sync === "" && !store.loading, "the reopened conversation");
    const again = store.tasks.map((t) => t.seq as number);
    expect(seqs.every((s, i) => i === 0 || s === seqs[i - 1] + 1)).toBe(true);
    // Reopened from what was saved meanwhile, it still ends with its newest turn.
    expect(again.at(-1)).toBe(40);
  });

  it("a copy holding the first turn and later ones with a gap between is not synced onto", async () => {
    const { store, bridge } = make_store();
    await bridge.save("m", session("s"), 9, [1, 2, 3, 4, 38, 39, 40].map((n) => turn("s", n)), false, []);
    daemon
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s/history", (req) =>
        req.query.has("since")
          ? { body: answer("s", [], { rev: 9 }) }
          : { body: answer("s", Array.from({ length: 20 }, (_, i) => turn("s", i + 21)), { rev: 9, before: "seq-21" }) },
      );
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync === "" && !store.loading && store.tasks.length > 0, "the conversation");
    const seqs = store.tasks.map((t) => t.seq as number);
    expect([seqs[0], seqs.length, store.before]).toEqual([21, 20, "seq-21"]);
  });
});

describe("a new chat after a sync found the computer unreachable", () => {
  it("can send once the computer answers again", async () => {
    const { store } = make_store();
    let hang = false;
    daemon
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s/history", async () => {
        if (hang) await new Promise((r) => setTimeout(r, 500));
        return { body: answer("s", [turn("s", 1)], { rev: 2 }) };
      });
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.tasks.length === 1 && store.sync === "", "the conversation");
    hang = true;
    store.requestTimeoutMs = 50;
    store.resync();
    await until(() => store.sync === "offline", "the unreachable sync");
    hang = false;
    store.requestTimeoutMs = 30_000;
    store.newChat();
    // What the machine binding does when Health answers again, and on focus.
    store.retrySync();
    store.resync();
    await until(() => store.canSend, "a composer that can send");
  });
});

describe("the end of a turn while recoveries of two revisions run", () => {
  it("is fetched even when the older revision's recovery ends first", async () => {
    const { store, streams, lines } = make_store();
    const gates = new Map([
      [2, deferred<void>()],
      [4, deferred<void>()],
    ]);
    let calls = 0;
    const state = (eventId: number, status = "running", rev = 7) => answer("s", [turn("s", 1), turn("s", 2), turn("s", 3, { status, eventId })], { rev });
    daemon
      .on("GET /sessions", { body: { sessions: [session("s", { status: "running" })] } })
      .on("GET /sessions/s/history", async () => {
        const call = ++calls;
        await gates.get(call)?.promise;
        if (call === 2) return { status: 500, body: { error: "busy" } };
        return { body: call >= 5 ? state(6, "succeeded", 8) : state(5) };
      });
    await store.setMachine("m", daemon.url, "s");
    await until(() => streams.length === 1, "the first stream");
    store.resync(); // a recovery of this revision, held by the daemon
    await until(() => calls === 2, "its fetch");
    void store.open("s"); // a newer revision
    await until(() => streams.length === 2 && !store.loading && store.sync === "", "the reopened conversation");
    streams[1].interrupt(); // a recovery of the newer revision, held too
    await until(() => calls === 4, "its fetch");
    streams[1].send("status", { id: 6, status: "succeeded", timestamp: "2026-05-01T00:01:00Z" });
    gates.get(2)!.resolve();
    await until(() => lines.some((l) => l.startsWith("history recovery failed")), "the older recovery's end");
    gates.get(4)!.resolve();
    await until(() => store.rev === 8, "the end-of-turn fetch");
  });
});
