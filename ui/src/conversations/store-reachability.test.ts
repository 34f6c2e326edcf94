import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeDaemon, answer, make_store, session, turn, until } from "./fake-daemon";
import { CHECK_TURNS } from "./unconfirmed";
import { UNREACHABLE_UNSAVED } from "./sync";
import type { Question } from "./types";
import { QueryClient } from "@tanstack/react-query";
import { selected_handlers } from "../events/global-events";

// A computer that goes away, stays silent or comes back: what the store says, what it blocks, and
// what it does again by itself once the computer answers.

let daemon: FakeDaemon;

const HEALTH_HISTORY = { body: { apiVersion: 3, features: ["sessionHistory"] } };
const never = () => new Promise<never>(() => {});

function deferred() {
  let release!: () => void;
  const promise = new Promise<void>((r) => (release = r));
  return { promise, release };
}

beforeEach(async () => {
  daemon = await new FakeDaemon().start();
  daemon.on("GET /health", HEALTH_HISTORY);
});
afterEach(() => daemon.close());

/** The store bound to "Studio Mac" with conversation `s` open: one finished turn, or a running one. */
async function open_conversation(running = false, changed: (store: Store) => void = () => {}) {
  const t = make_store(() => changed(t.store));
  const last = running ? turn("s", 2, { status: "running", eventId: 5 }) : turn("s", 2);
  daemon
    .on("GET /sessions", { body: { sessions: [session("s", running ? { status: "running", activeTaskId: "s-t2" } : {})] } })
    .on("GET /sessions/s/history", { body: answer("s", [turn("s", 1), last], { rev: 4 }) });
  await t.store.setMachine("m", daemon.url, "s", "m", "Studio Mac");
  await until(() => t.store.tasks.length === 2 && t.store.sync === "" && !t.store.loading, "the conversation");
  return t;
}

const question: Question = { id: "q1", taskId: "s-t2", status: "pending" } as Question;

describe("a request that reaches no daemon", () => {
  it.each([
    ["a send", false, (s: Store) => s.submit("Hello"), "Studio Mac is not reachable. Your message was not sent."],
    ["an answer", false, (s: Store) => s.answer(question, { answer: "yes" }), "Studio Mac is not reachable. Your answer was not sent."],
    ["a stop", true, (s: Store) => s.cancel(), "Studio Mac is not reachable. The agent was not stopped."],
    ["a steer", true, (s: Store) => s.steer("and also"), "Studio Mac is not reachable. Your message was not sent."],
    ["a rename", false, (s: Store) => s.patchSession("s", { title: "New" }), "Studio Mac is not reachable. Nothing was changed."],
  ] as const)("%s says so in words, and the computer's return clears it", async (_name, running, act, text) => {
    const { store } = await open_conversation(running);
    await daemon.pause();
    await act(store);
    expect(store.error).toBe(text);
    expect(store.errorUnreachable).toBe(true);
    await daemon.resume();
    store.setReachable(true);
    await until(() => store.error === "" && store.sync === "" && store.recovering === null, "the error cleared");
  });

  it("an addition to the running turn never answered is not confirmed, and the turn is read again", async () => {
    const { store } = await open_conversation(true);
    daemon.on("POST /tasks/s-t2/steer", never);
    store.requestTimeoutMs = 200;
    const before = daemon.requests("GET /sessions/s/history").length;
    expect(await store.steer("and also")).toBe(false);
    expect(store.error).toBe("Studio Mac did not answer in time. Your message is not confirmed yet.");
    await until(() => daemon.requests("GET /sessions/s/history").length > before && store.recovering === null, "the turn read again");
    expect(store.error).toBe("");
  });

  it("a failure Health never saw is retried on its next answer, but not on every answer after it", async () => {
    const { store, lines } = await open_conversation();
    await daemon.pause();
    await store.submit("Hello");
    const retries = () => lines.filter((l) => l.startsWith("history recovery failed")).length;
    // Still failing while Health answers (a path the network refuses): retried once, not in a loop.
    store.setReachable(true);
    await until(() => retries() === 1 && store.recovering === null, "the retry");
    store.setReachable(true);
    store.setReachable(true);
    await new Promise((r) => setTimeout(r, 100));
    expect(retries()).toBe(1);
    expect(store.errorUnreachable || store.sync === "offline").toBe(true);
  });

  it("takes the computer's new name, and a name given for another computer is not taken", async () => {
    const { store } = await open_conversation();
    store.rename("m", "Office Mac");
    store.rename("other", "Laptop");
    await daemon.pause();
    await store.submit("Hello");
    expect(store.error).toBe("Office Mac is not reachable. Your message was not sent.");
  });

  it("a handle that cannot be set is told in the same words", async () => {
    const { store } = await open_conversation();
    await daemon.pause();
    expect(await store.setHandle("s", "helper", false)).toBe("Studio Mac is not reachable. Nothing was changed.");
  });

  it("an error the daemon answered stays when the computer answers again", async () => {
    const { store } = await open_conversation();
    daemon.on("POST /tasks", { status: 500, body: { error: "the runner crashed" } });
    expect(await store.submit("Hello")).toBe(false);
    expect(store.error).toBe("the runner crashed");
    const asked = daemon.log.length;
    store.setReachable(true);
    await new Promise((r) => setTimeout(r, 50));
    expect(store.error).toBe("the runner crashed");
    expect(daemon.log.length).toBe(asked);
  });
});

type Store = ReturnType<typeof make_store>["store"];

describe("the computer's Health", () => {
  it("failing shows the open conversation offline and holds Send; answering again syncs it back", async () => {
    const { store } = await open_conversation();
    expect(store.canSend).toBe(true);
    store.setReachable(false);
    expect([store.sync, store.canSend, store.reachable]).toEqual(["offline", false, false]);
    const before = daemon.requests("GET /sessions/s/history").length;
    store.setReachable(true);
    await until(() => store.sync === "" && store.recovering === null, "synced again");
    expect(daemon.requests("GET /sessions/s/history").length).toBe(before + 1);
    expect(store.canSend).toBe(true);
  });

  it("answering as usual while nothing failed asks the daemon nothing", async () => {
    const { store } = await open_conversation();
    const asked = daemon.log.length;
    store.setReachable(true);
    store.setReachable(true);
    await new Promise((r) => setTimeout(r, 50));
    expect(daemon.log.length).toBe(asked);
    expect(store.canSend).toBe(true);
  });

  it("a new chat cannot be sent from while the computer is offline", async () => {
    const { store } = await open_conversation();
    store.newChat();
    store.setReachable(false);
    expect(store.canSend).toBe(false);
    expect(await store.submit("Hello")).toBe(false);
    expect(daemon.requests("POST /tasks")).toEqual([]);
  });
});

describe("the running turn's stream dropping", () => {
  it.each([
    { label: "while the computer answers recovers at once, with the indicator", away: false },
    { label: "while the store knows the computer is away starts nothing, and the return recovers", away: true },
  ])("$label", async ({ away }) => {
    const seen: string[] = [];
    const t = await open_conversation(true, (store) => seen.push(store.sync));
    const stream = t.streams.at(-1)!;
    const history = () => daemon.requests("GET /sessions/s/history").length;
    const before = history();
    if (away) t.store.setReachable(false);
    seen.length = 0;
    // Each attempt of a stream against a computer that refuses connections ends the same way.
    for (let i = 0; i < 3; i++) stream.interrupt();
    await new Promise((r) => setTimeout(r, 50));
    if (away) {
      expect(seen).not.toContain("syncing");
      expect([t.store.sync, t.store.recovering, history()]).toEqual(["offline", null, before]);
      expect(t.lines).not.toContain("SSE interrupted; reconnecting and restoring history");
      t.store.setReachable(true);
    } else {
      expect(seen).toContain("syncing");
    }
    await until(() => history() > before && t.store.sync === "" && t.store.recovering === null, "the turn read again");
  });
});

describe("a window started before its daemon", () => {
  it("binds by itself once the computer answers, and opens the conversation it remembered", async () => {
    const { store } = make_store();
    daemon
      .on("GET /sessions", { body: { sessions: [session("a"), session("b")] } })
      .on("GET /sessions/b/history", { body: answer("b", [turn("b", 1)], { rev: 1 }) });
    await daemon.pause();
    await store.setMachine("m", daemon.url, "b", "m", "Studio Mac");
    expect([store.ready, store.error]).toEqual([false, "Studio Mac is not reachable."]);
    store.setReachable(false);
    await daemon.resume();
    store.setReachable(true);
    await until(() => store.ready && store.sessionId === "b" && store.tasks.length === 1, "bound and opened");
    expect(store.sessions.map((s) => s.id)).toEqual(["a", "b"]);
    expect(store.error).toBe("");
  });

  it("a binding the daemon refused is not tried again by itself", async () => {
    const { store } = make_store();
    daemon.on("GET /sessions", { status: 500, body: { error: "database locked" } });
    await store.setMachine("m", daemon.url, undefined, "m", "Studio Mac");
    expect(store.error).toBe("database locked");
    store.setReachable(false);
    store.setReachable(true);
    await new Promise((r) => setTimeout(r, 50));
    expect(daemon.requests("GET /sessions").length).toBe(1);
    expect(store.ready).toBe(false);
  });
});

/**
 * Sends while POST /tasks is never answered: the POST alone runs out of time, the reads that check
 * on it afterwards get the usual time, so a slow machine does not make them fail too.
 */
async function send_unanswered(store: Store, prompt: string): Promise<boolean> {
  store.requestTimeoutMs = 200;
  const sending = store.submit(prompt);
  await until(() => daemon.requests("POST /tasks").length === 1, "the POST");
  store.requestTimeoutMs = 5_000;
  return sending;
}

describe("a send whose answer never came", () => {
  /** POST /tasks reaches the daemon and is never answered; `started` says whether its turn began there. */
  async function unanswered(started: boolean, checkAnswers = true) {
    const t = await open_conversation();
    t.store.requestTimeoutMs = 200;
    const arrived = turn("s", 3, { prompt: "Hello" });
    daemon.on("POST /tasks", never);
    daemon.on("GET /sessions/s/history", (req) => {
      if (!checkAnswers) return never();
      const turns = [turn("s", 1), turn("s", 2), ...(started ? [arrived] : [])];
      return { body: answer("s", req.query.get("limit") === String(CHECK_TURNS) ? turns.slice(-CHECK_TURNS) : turns, { rev: 6 }) };
    });
    // A computer that stays silent answers no read either: they all run out of time at once here.
    expect(await (checkAnswers ? send_unanswered(t.store, "Hello") : t.store.submit("Hello"))).toBe(false);
    return t;
  }

  it.each([
    ["started its turn: the turn shows and the draft is let go", true, ["s-t1", "s-t2", "s-t3"], 1],
    ["did not, and the daemon started again since: Send is offered again, the draft kept", false, ["s-t1", "s-t2"], 0],
  ] as const)("read again, the conversation tells the message %s", async (_name, started, tasks, delivered) => {
    const { store } = await unanswered(started);
    // Without a turn, only proof lets the message go: here, the daemon's event ids going back on
    // the event stream opened again since the send.
    if (!started) {
      await store.relist();
      store.restarted();
    }
    await until(() => store.error === "" && store.recovering === null, "the check");
    await until(() => store.tasks.length === tasks.length, "the turns");
    expect(store.tasks.map((t) => t.id)).toEqual(tasks);
    expect(store.delivered?.count ?? 0).toBe(delivered);
    if (delivered) expect(store.delivered?.prompt).toBe("Hello");
    expect(store.canSend).toBe(true);
    expect(daemon.requests("POST /tasks").length).toBe(1);
  });

  it("stays not confirmed, with Send held, while the computer is silent, and is settled once it answers", async () => {
    const { store } = await unanswered(true, false);
    expect(store.error).toBe("Studio Mac did not answer in time. Your message is not confirmed yet.");
    expect(store.canSend).toBe(false);
    // Another try does not send it a second time.
    expect(await store.submit("Hello")).toBe(false);
    // A look elsewhere and back keeps it held and said.
    store.newChat();
    expect(store.canSend).toBe(true);
    await store.open("s");
    await until(() => !store.loading, "opened again");
    expect(store.error).toBe("Studio Mac did not answer in time. Your message is not confirmed yet.");
    expect(store.canSend).toBe(false);
    daemon.on("GET /sessions/s/history", { body: answer("s", [turn("s", 1), turn("s", 2), turn("s", 3, { prompt: "Hello" })], { rev: 6 }) });
    store.setReachable(false);
    store.setReachable(true);
    await until(() => store.delivered?.count === 1 && store.tasks.length === 3, "the turn that started");
    expect(daemon.requests("POST /tasks").length).toBe(1);
  });

  it("asked again while its check still waits on a silent computer, checks once more after it", async () => {
    const { store } = await open_conversation();
    daemon.on("POST /tasks", never);
    let reads = 0;
    daemon.on("GET /sessions/s/history", (req) => {
      if (req.query.get("limit") !== String(CHECK_TURNS)) return { body: answer("s", [turn("s", 1), turn("s", 2)], { rev: 4 }) };
      reads += 1;
      // The first check meets the computer still silent; by the second it has started the turn.
      if (reads === 1) return never();
      return { body: answer("s", [turn("s", 3, { prompt: "Hello" })], { rev: 6 }) };
    });
    store.requestTimeoutMs = 1_000;
    const sending = store.submit("Hello");
    await until(() => reads === 1, "the first check");
    store.setReachable(false);
    store.setReachable(true);
    expect(await sending).toBe(false);
    await until(() => store.delivered?.count === 1, "the second check");
    expect(reads).toBe(2);
  });

  it("from a new chat: the conversation it started is opened", async () => {
    const { store } = await open_conversation();
    store.requestTimeoutMs = 200;
    store.newChat();
    daemon.on("POST /tasks", never);
    daemon
      .on("GET /sessions", { body: { sessions: [session("n", { title: "Hello" }), session("s")] } })
      .on("GET /sessions/n/history", { body: answer("n", [turn("n", 1, { prompt: "Hello" })], { rev: 1 }) });
    expect(await send_unanswered(store, "Hello")).toBe(false);
    await until(() => store.sessionId === "n" && store.tasks.length === 1, "the new conversation");
    expect(store.delivered?.prompt).toBe("Hello");
    expect(daemon.requests("POST /tasks").length).toBe(1);
  });
});

describe("the window's focus", () => {
  it.each([
    ["while a recovery waits for its list", "list"],
    ["while the opening fetches the conversation", "open"],
    ["after both have ended", "none"],
  ] as const)("%s is followed by one recovery with the indicator", async (_name, held) => {
    const seen: string[] = [];
    const { store } = await open_conversation(false, (s) => seen.push(s.sync));
    const gate = deferred();
    let synced = 0;
    daemon.on("GET /sessions/s/history", async () => {
      synced += 1;
      if (held === "open" && synced === 1) await gate.promise;
      return { body: answer("s", [turn("s", 1), turn("s", 2)], { rev: 4 }) };
    });
    let listed = 0;
    daemon.on("GET /sessions", async () => {
      listed += 1;
      if (held === "list" && listed === 1) await gate.promise;
      return { body: { sessions: [session("s")] } };
    });
    if (held === "list") {
      void store.recover(store.revision, false);
      await until(() => listed === 1, "the recovery's list asked for");
    } else if (held === "open") {
      void store.open("s");
      await until(() => synced === 1, "the opening's fetch asked for");
    }
    seen.length = 0;
    store.resync();
    gate.release();
    const expected = held === "none" ? 1 : 2;
    await until(() => synced === expected && store.recovering === null && store.sync === "", "the focus's recovery");
    await new Promise((r) => setTimeout(r, 50));
    expect(synced).toBe(expected);
    // The recovery the focus asked for admits to syncing.
    expect(seen).toContain("syncing");
  });
});

describe("the event stream opening again", () => {
  it("reads the list: a conversation started meanwhile shows, one the daemon no longer has goes", async () => {
    const { store } = await open_conversation();
    daemon.on("GET /sessions", { body: { sessions: [session("new"), session("s")] } });
    await store.relist();
    expect(store.sessions.map((s) => s.id)).toEqual(["new", "s"]);
    daemon.on("GET /sessions", { body: { sessions: [session("s")] } });
    await store.relist();
    expect(store.sessions.map((s) => s.id)).toEqual(["s"]);
  });

  it("keeps what an event changed while the list was on its way", async () => {
    const { store } = await open_conversation();
    const gate = deferred();
    daemon.on("GET /sessions", async () => {
      await gate.promise;
      return { body: { sessions: [session("s", { waiting: false })] } };
    });
    const listing = store.relist();
    await until(() => daemon.requests("GET /sessions").length === 2, "the list asked for");
    store.applySession(session("s", { waiting: true }) as never);
    gate.release();
    await listing;
    expect(store.sessions.find((s) => s.id === "s")?.waiting).toBe(true);
  });

  it("asks nothing while the store is not bound", async () => {
    const { store } = make_store();
    await store.relist();
    expect(daemon.log).toEqual([]);
  });
});

describe("a computer bound while it cannot be reached", () => {
  const listed = [session("asked", { updatedAt: "2026-03-01", waiting: true }), session("saved", { updatedAt: "2026-02-01", title: "Listed title" })];

  /** Bound with the daemon away, copies of "saved" and "older", and what it listed last. */
  async function bound_away(remembered: string | null | undefined, last = listed) {
    const t = make_store();
    await t.bridge.save("m", session("saved", { updatedAt: "2026-02-01", title: "Saved title" }), 2, [turn("saved", 1)], false, []);
    await t.bridge.save("m", session("older", { updatedAt: "2026-01-01" }), 1, [turn("older", 1)], false, []);
    await daemon.pause();
    await t.store.setMachine("m", daemon.url, remembered, "m", "Studio Mac", last);
    return t;
  }

  it("shows what it listed last beside its copies, its own entries first in their place", async () => {
    const { store } = await bound_away(null);
    expect(store.sessions.map((s) => [s.id, s.title, s.waiting ?? false])).toEqual([
      ["asked", "Title asked", true],
      ["saved", "Listed title", false],
      ["older", "Title older", false],
    ]);
    expect([store.ready, store.listed, store.sync]).toEqual([true, false, "offline"]);
  });

  it.each([
    ["listed, without a copy", "asked", "asked", UNREACHABLE_UNSAVED, 0],
    ["with a copy", "saved", "saved", "", 1],
    ["not remembered", undefined, "asked", UNREACHABLE_UNSAVED, 0],
    ["remembered, in neither list", "elsewhere", "elsewhere", UNREACHABLE_UNSAVED, 0],
  ] as const)("opens the conversation asked for (%s), never another, and loads it once the computer answers", async (_what, remembered, opened, loadError, shown) => {
    const { store } = await bound_away(remembered);
    await until(() => store.sessionId === opened && !store.loading && store.sync === "offline", "opened offline");
    expect([store.loadError, store.tasks.length]).toEqual([loadError, shown]);
    daemon
      .on("GET /sessions", { body: { sessions: listed } })
      .on("GET /sessions/asked/history", { body: answer("asked", [turn("asked", 1), turn("asked", 2)], { rev: 3 }) })
      .on("GET /sessions/saved/history", { body: answer("saved", [turn("saved", 1), turn("saved", 2)], { rev: 3 }) })
      .on("GET /sessions/elsewhere/history", { body: answer("elsewhere", [turn("elsewhere", 1), turn("elsewhere", 2)], { rev: 3 }) });
    await daemon.resume();
    store.setReachable(false);
    store.setReachable(true);
    await until(() => store.tasks.length === 2 && store.sync === "" && store.loadError === "", "loaded");
    expect(store.sessionId).toBe(opened);
  });

  it("a daemon without saved copies' feature, bound on what it listed last, loads the conversation asked for on its return", async () => {
    daemon.on("GET /health", { body: { apiVersion: 3, features: [] } });
    const { store } = make_store();
    await daemon.pause();
    await store.setMachine("m", daemon.url, "asked", "m", "Studio Mac", listed);
    await until(() => store.loadError === UNREACHABLE_UNSAVED && store.sessionId === "asked", "asked one opened");
    // Its daemon keeps no history: that route is not there, and a detail answers instead.
    daemon
      .on("GET /sessions", { body: { sessions: listed } })
      .on("GET /sessions/asked", { body: answer("asked", [turn("asked", 1)], { rev: 3 }) });
    await daemon.resume();
    store.setReachable(false);
    store.setReachable(true);
    await until(() => store.tasks.length === 1 || store.sessionId !== "asked", "loaded or gone");
    expect([store.sessionId, store.gone, store.history, store.sessions.map((s) => s.id)]).toEqual(["asked", null, false, ["asked", "saved"]]);
  });

  it("with no copies, binds on what it listed last; with neither, fails in words", async () => {
    const bare = make_store();
    await daemon.pause();
    await bare.store.setMachine("m", daemon.url, "asked", "m", "Studio Mac", listed);
    expect(bare.store.sessions.map((s) => s.id)).toEqual(["asked", "saved"]);
    await until(() => bare.store.loadError === UNREACHABLE_UNSAVED && bare.store.sessionId === "asked", "asked one opened");
    const none = make_store();
    await none.store.setMachine("m", daemon.url, "asked", "m", "Studio Mac", []);
    expect([none.store.ready, none.store.error]).toEqual([false, "Studio Mac is not reachable."]);
  });
});

describe("a prompt asked for a new chat that cannot send", () => {
  it("is told not reachable, the words stay while the draft changes, and the computer's return clears them", async () => {
    const { store } = await open_conversation();
    store.newChat();
    store.heldBack();
    expect(store.error).toBe("");
    store.setReachable(false);
    store.heldBack();
    expect(store.error).toBe("Studio Mac is not reachable. Your message was not sent.");
    store.draftChanged();
    expect(store.error).toBe("Studio Mac is not reachable. Your message was not sent.");
    store.setReachable(true);
    await until(() => store.error === "" && store.canSend, "sendable again");
  });

  it("a failed send's words still give way to a changed draft while the computer answers", async () => {
    const { store } = await open_conversation();
    store.newChat();
    daemon.on("POST /tasks", { status: 500, body: { error: "the runner crashed" } });
    expect(await store.submit("Hello")).toBe(false);
    store.draftChanged();
    expect(store.error).toBe("");
  });
});

describe("an open conversation its daemon no longer has", () => {
  it("gives way to a new chat that says so; the next navigation forgets it", async () => {
    const { store } = await open_conversation();
    daemon.on("GET /sessions/s/history", { status: 404, body: { error: "not found" } });
    await store.recover(store.revision, true);
    expect([store.sessionId, store.gone, store.sessions.length]).toEqual([null, "Title s", 0]);
    store.newChat();
    expect(store.gone).toBeNull();
  });

  it.each([
    ["deleted elsewhere", "s", false, [null, "Title s", ["o"]]],
    ["another one deleted elsewhere", "o", false, ["s", null, ["s"]]],
    ["deleted from this window, its event before the DELETE's answer", "s", true, [null, null, ["o"]]],
  ] as const)("%s: the event leaves the words only for the open one the user did not delete here", async (_name, id, here, expected) => {
    const { store } = await open_conversation();
    daemon.on("GET /sessions", { body: { sessions: [session("s"), session("o")] } });
    await store.relist();
    const answered = deferred();
    daemon.on(`DELETE /sessions/${id}`, async () => {
      await answered.promise;
      return { status: 204 };
    });
    const deleting = here ? store.deleteSession(id) : null;
    if (here) await until(() => daemon.requests(`DELETE /sessions/${id}`).length === 1, "the DELETE on its way");
    selected_handlers(store, new QueryClient(), daemon.url)["session.deleted"]!({ id });
    answered.release();
    await deleting;
    expect([store.sessionId, store.gone, store.sessions.map((s) => s.id)]).toEqual(expected);
  });
});
