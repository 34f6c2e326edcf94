import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeDaemon, answer, make_store, session, turn, until } from "./fake-daemon";
import type { Session } from "./types";

// A list of conversations asked for before an event and answered after it, on each road that
// reloads the list: the recovery of the open conversation, a refresh, binding a computer, and the
// second try after the binding's list failed.

let daemon: FakeDaemon;

beforeEach(async () => {
  daemon = await new FakeDaemon().start();
  daemon.on("GET /collab", { body: { requests: [] } });
});
afterEach(() => daemon.close());

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

const LATER = "2026-01-02T00:00:00Z";
type Road = "recovery" | "refresh" | "binding" | "retry";
type Bound = ReturnType<typeof make_store>;

/**
 * A store on a computer listing `before`; every later list is held until `release` and then
 * answers `after`. `ask` starts the road's list (binding: the first one) and gives what to await.
 * On the recovery and refresh roads, conversation "s" is open with its turn "s-t3" running; on the
 * retry road, the binding's list failed and "Retry" asks again.
 */
async function lists(road: Road, before: Session[], after: Session[]) {
  const t = make_store();
  const held = deferred();
  let calls = 0;
  daemon
    .on("GET /health", { body: { apiVersion: 3, features: ["sessionHistory"] } })
    .on("GET /sessions", async () => {
      const call = calls++;
      if (road === "retry" && call === 0) return { status: 500, body: { error: "busy" } };
      if (road !== "binding" && call === 0) return { body: { sessions: before } };
      await held.promise;
      return { body: { sessions: after } };
    })
    .on("GET /sessions/s/history", { body: answer("s", [turn("s", 1), turn("s", 2), turn("s", 3, { status: "running", eventId: 5 })], { rev: 7 }) });
  if (road === "retry") {
    await t.store.setMachine("m", daemon.url, null);
    expect([t.store.ready, t.store.error]).toEqual([false, "busy"]);
  } else if (road !== "binding") {
    await t.store.setMachine("m", daemon.url, "s");
    await until(() => t.streams.length > 0 && t.store.sync === "", "the running turn");
  }
  const asked = calls;
  const roads: Record<Road, () => Promise<void>> = {
    recovery: async () => {
      t.streams.at(-1)!.interrupt();
      await until(() => t.store.recovering === null, "the recovery");
    },
    refresh: () => t.store.refresh(),
    binding: () => t.store.setMachine("m", daemon.url, null),
    retry: () => t.store.retrySync(),
  };
  const going = roads[road]();
  await until(() => calls === asked + 1, "the held list request");
  return {
    ...t,
    /** Lets the held list answer, and waits for the road to end. */
    release: async () => {
      held.resolve();
      await going;
    },
  };
}

const entry = (t: Bound, id: string) => t.store.sessions.find((s) => s.id === id);

describe("a list asked for before an event and answered after it", () => {
  // The list was built before the conversation started to wait: it says it does not.
  const before = [session("s", { status: "running", activeTaskId: "s-t3" }), session("o")];
  const after = [session("s", { status: "running", activeTaskId: "s-t3", waiting: false }), session("o", { waiting: false })];

  const events = {
    // The open turn's question, from its own stream.
    question: (t: Bound) => t.streams.at(-1)!.send("question", { id: 6, question: { id: "q1", taskId: "s-t3", status: "pending" } }),
    // Another conversation's global "session" event.
    session: (t: Bound) => t.store.applySession(session("o", { waiting: true, updatedAt: LATER })),
  };

  // Binding has no open turn while its list is on its way, so no question of one.
  it.each([
    ["recovery", "question", "s"],
    ["recovery", "session", "o"],
    ["refresh", "question", "s"],
    ["refresh", "session", "o"],
    ["binding", "session", "o"],
    ["retry", "session", "o"],
  ] as const)("on the %s road, keeps what the %s event changed", async (road, event, id) => {
    const t = await lists(road, before, after);
    events[event](t);
    expect(entry(t, id)?.waiting).toBe(true);
    await t.release();
    expect(t.store.ready).toBe(true);
    expect(entry(t, id)?.waiting).toBe(true);
    expect(t.store.sessions.map((s) => s.id).sort()).toEqual(["o", "s"]);
  });
});

describe("a list answered after events changed other conversations", () => {
  const before = [
    session("s", { status: "running", activeTaskId: "s-t3" }),
    session("renamed", { title: "Old title" }),
    session("deleted"),
    session("gone"),
  ];
  const after = [session("s", { status: "running", activeTaskId: "s-t3" }), session("renamed", { title: "New title" }), session("deleted")];

  it.each(["recovery", "refresh", "binding", "retry"] as const)("on the %s road, takes the untouched entries and keeps additions and removals", async (road) => {
    const t = await lists(road, before, after);
    t.store.applySession(session("added", { title: "Started elsewhere", updatedAt: LATER }));
    t.store.removeSession("deleted");
    await t.release();
    // A change of a conversation no event touched, and a conversation gone from qeld, are taken
    // from the list; what the events added and removed meanwhile stays; the newest first.
    expect(t.store.sessions.map((s) => [s.id, s.title])).toEqual([
      ["added", "Started elsewhere"],
      ["s", "Title s"],
      ["renamed", "New title"],
    ]);
  });

  it("as it stands when nothing changed meanwhile, in the daemon's order", async () => {
    const t = await lists("refresh", before, [session("z", { updatedAt: "2025-01-01T00:00:00Z" }), ...after]);
    await t.release();
    expect(t.store.sessions.map((s) => s.id)).toEqual(["z", "s", "renamed", "deleted"]);
  });
});

describe("a list asked for after an event", () => {
  it("takes the daemon's entry for the conversation the event touched, while a later event keeps its own", async () => {
    const t = make_store();
    const first = deferred();
    const second = deferred();
    let calls = 0;
    daemon
      .on("GET /health", { body: { apiVersion: 3, features: [] } })
      .on("GET /sessions", async () => {
        const call = calls++;
        if (call === 0) return { body: { sessions: [session("o")] } };
        if (call === 1) {
          await first.promise;
          return { body: { sessions: [session("o", { waiting: false })] } };
        }
        await second.promise;
        return { body: { sessions: [session("o", { waiting: false, title: "Later" })] } };
      });
    await t.store.setMachine("m", daemon.url, null);
    const kept = t.store.refresh();
    await until(() => calls === 2, "the first refresh's list");
    t.store.applySession(session("o", { waiting: true, updatedAt: LATER }));
    first.resolve();
    await kept;
    expect(entry(t, "o")?.waiting).toBe(true);
    // Asked after the event, this list has the daemon's word on it, even with another event meanwhile.
    const taken = t.store.refresh();
    await until(() => calls === 3, "the second refresh's list");
    t.store.applySession(session("p", { updatedAt: "2025-01-01T00:00:00Z" }));
    second.resolve();
    await taken;
    expect([entry(t, "o")?.waiting, entry(t, "o")?.title]).toEqual([false, "Later"]);
    expect(entry(t, "p")).toBeDefined();
  });
});

describe("a list failing before the store is ready, with no other on its way", () => {
  it.each(["binding", "retry"] as const)("on the %s road, drops what the events added for it", async (road) => {
    const t = make_store();
    const held = deferred();
    let calls = 0;
    daemon.on("GET /health", { body: { apiVersion: 3, features: [] } }).on("GET /sessions", async () => {
      const call = calls++;
      if (road === "retry" && call === 0) return { status: 500, body: { error: "busy" } };
      await held.promise;
      return { status: 500, body: { error: "still busy" } };
    });
    if (road === "retry") await t.store.setMachine("m", daemon.url, null);
    const asked = calls;
    const going = road === "binding" ? t.store.setMachine("m", daemon.url, null) : t.store.retrySync();
    await until(() => calls === asked + 1, "the held list request");
    t.store.applySession(session("added", { updatedAt: LATER }));
    expect(t.store.sessions.map((s) => s.id)).toEqual(["added"]);
    held.resolve();
    await going;
    expect([t.store.ready, t.store.error, t.store.sessions]).toEqual([false, "still busy", []]);
    // Nothing is kept once no list is on its way.
    t.store.applySession(session("later", { updatedAt: LATER }));
    expect(t.store.sessions).toEqual([]);
  });
});

describe("the binding's list and a refresh's, one failing", () => {
  it.each([
    // The refresh fails while the binding's list is still on its way: that list merges the event.
    ["refresh", "the binding's still on its way"],
    // The binding's list fails after the refresh's was taken: the store is ready with that list.
    ["binding", "the refresh's taken already"],
  ] as const)("the %s's failing keeps the event's entry, with %s", async (failing, _other) => {
    const t = make_store();
    const bindingList = deferred();
    const refreshList = deferred();
    let calls = 0;
    daemon.on("GET /health", { body: { apiVersion: 3, features: [] } }).on("GET /sessions", async () => {
      const call = calls++;
      await (call === 0 ? bindingList : refreshList).promise;
      const fails = failing === (call === 0 ? "binding" : "refresh");
      return fails ? { status: 500, body: { error: "busy" } } : { body: { sessions: [session("o")] } };
    });
    const bound = t.store.setMachine("m", daemon.url, null);
    await until(() => calls === 1, "binding list");
    const refreshed = t.store.refresh();
    await until(() => calls === 2, "refresh list");
    t.store.applySession(session("added", { updatedAt: LATER }));
    // The refresh's answer lands first.
    refreshList.resolve();
    await refreshed;
    bindingList.resolve();
    await bound;
    expect(t.store.ready).toBe(true);
    expect(t.store.sessions.map((s) => s.id)).toEqual(["added", "o"]);
  });
});

describe("two lists on their way before the store is ready", () => {
  it("one of them failing keeps the events for the other still on its way (a Retry, then a refresh the global stream asks for)", async () => {
    const t = make_store();
    const first = deferred();
    const second = deferred();
    let calls = 0;
    daemon.on("GET /health", { body: { apiVersion: 3, features: [] } }).on("GET /sessions", async () => {
      const call = calls++;
      if (call === 0) return { status: 500, body: { error: "busy" } };
      if (call === 1) {
        await first.promise;
        return { status: 500, body: { error: "busy" } };
      }
      await second.promise;
      return { body: { sessions: [session("o", { waiting: false })] } };
    });
    await t.store.setMachine("m", daemon.url, null);
    expect(t.store.ready).toBe(false);
    const a = t.store.retrySync();
    await until(() => calls === 2, "first");
    // The global stream's "reset" while the Retry's list is on its way.
    const b = t.store.refresh();
    await until(() => calls === 3, "second");
    first.resolve();
    await a;
    t.store.applySession(session("o", { waiting: true, updatedAt: LATER }));
    second.resolve();
    await b;
    expect(t.store.ready).toBe(true);
    expect(t.store.sessions.find((s) => s.id === "o")?.waiting).toBe(true);
  });

  it.each(["the binding's", "the refresh's"] as const)("the binding's and a refresh's after missed events: with %s answer landing last, the refresh's list stands", async (last) => {
    const t = make_store();
    const bindingList = deferred();
    const refreshList = deferred();
    let calls = 0;
    daemon.on("GET /health", { body: { apiVersion: 3, features: [] } }).on("GET /sessions", async () => {
      const call = calls++;
      if (call === 0) {
        await bindingList.promise;
        return { body: { sessions: [session("o")] } };
      }
      // Asked after the global stream's "reset": it holds a conversation whose event was missed.
      await refreshList.promise;
      return { body: { sessions: [session("n", { updatedAt: LATER }), session("o")] } };
    });
    const bound = t.store.setMachine("m", daemon.url, null);
    await until(() => calls === 1, "binding list");
    const refreshed = t.store.refresh();
    await until(() => calls === 2, "refresh list");
    const [first, second] = last === "the binding's" ? [refreshList, bindingList] : [bindingList, refreshList];
    const [landed, landing] = last === "the binding's" ? [refreshed, bound] : [bound, refreshed];
    // One answer lands and is taken before the other is let go.
    first.resolve();
    await landed;
    expect(t.store.ready).toBe(true);
    second.resolve();
    await landing;
    expect(t.store.sessions.map((s) => s.id)).toEqual(["n", "o"]);
  });

  it("a refresh during binding that fails keeps the events for the binding's list", async () => {
    const t = make_store();
    const bindingList = deferred();
    const refreshList = deferred();
    let calls = 0;
    daemon.on("GET /health", { body: { apiVersion: 3, features: [] } }).on("GET /sessions", async () => {
      const call = calls++;
      if (call === 0) {
        await bindingList.promise;
        return { body: { sessions: [session("o", { waiting: false })] } };
      }
      await refreshList.promise;
      return { status: 500, body: { error: "busy" } };
    });
    const bound = t.store.setMachine("m", daemon.url, null);
    await until(() => calls === 1, "binding list");
    const r = t.store.refresh();
    await until(() => calls === 2, "refresh list");
    refreshList.resolve();
    await r;
    t.store.applySession(session("o", { waiting: true, updatedAt: LATER }));
    bindingList.resolve();
    await bound;
    expect(t.store.ready).toBe(true);
    expect(t.store.sessions.find((s) => s.id === "o")?.waiting).toBe(true);
  });
});
