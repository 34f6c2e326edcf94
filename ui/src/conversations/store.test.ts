import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createServer } from "node:net";
import { FakeDaemon, answer, make_store, session, turn, until } from "./fake-daemon";
import { OLDER_FAILED, OLDER_OFFLINE, PAGE_TURNS, SAVE_INTERVAL_MS, UNREACHABLE_UNSAVED } from "./store";
import { shape_without_stream } from "./context";

let daemon: FakeDaemon;

const HEALTH_HISTORY = { body: { apiVersion: 3, features: ["sessionHistory", "agentCollaboration"] } };
const HEALTH_PLAIN = { body: { apiVersion: 3, features: [] } };

beforeEach(async () => {
  daemon = await new FakeDaemon().start();
  daemon.on("GET /collab", { body: { requests: [] } });
});
afterEach(async () => {
  vi.useRealTimers();
  await daemon.close();
});

/** A loopback port with nothing listening: requests fail without an HTTP answer. */
async function dead_url(): Promise<string> {
  const server = createServer();
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const port = (server.address() as { port: number }).port;
  await new Promise((r) => server.close(r));
  return `http://127.0.0.1:${port}`;
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

/** A running turn `s-t3` on top of two ended ones, open with offline copies. */
async function open_running(extra: Record<string, unknown> = {}) {
  const t = make_store();
  const running = turn("s", 3, { status: "running", eventId: 5, ...extra });
  daemon
    .on("GET /health", HEALTH_HISTORY)
    .on("GET /sessions", { body: { sessions: [session("s", { status: "running" })] } })
    .on("GET /sessions/s/history", { body: answer("s", [turn("s", 1), turn("s", 2), running], { rev: 7 }) });
  await t.store.setMachine("m", daemon.url + "/", undefined);
  await until(() => t.streams.length > 0, "the turn stream");
  return t;
}

describe("binding a computer", () => {
  it.each([
    ["a listed remembered conversation opens", "b", ["a", "b"], "b"],
    ["an unlisted one opens the newest", "gone", ["a", "b"], "a"],
    ["no memory opens the newest", undefined, ["a", "b"], "a"],
    ["a remembered new chat stays new", null, ["a", "b"], null],
    ["an empty list keeps a new chat", "a", [], null],
  ] as const)("%s", async (_name, remembered, ids, expected) => {
    const { store, bridge } = make_store();
    const prune = vi.spyOn(bridge, "prune");
    daemon
      .on("GET /health", HEALTH_PLAIN)
      .on("GET /sessions", { body: { sessions: ids.map((id) => session(id)) } })
      .on("GET /sessions/a", { body: answer("a", [turn("a", 1)]) })
      .on("GET /sessions/b", { body: answer("b", [turn("b", 1)]) });
    await store.setMachine("m", daemon.url + "/", remembered);
    expect(store.url).toBe(daemon.url);
    expect(store.key).toBe("m");
    expect(store.ready && store.listed).toBe(true);
    expect(store.sessionId).toBe(expected);
    if (expected) await until(() => store.tasks.length === 1, "the conversation");
    expect(store.history).toBe(false);
    expect(prune).not.toHaveBeenCalled();
  });

  it("reads sessionHistory and agentCollaboration from Health and prunes copies to the list", async () => {
    const { store, bridge } = make_store();
    await bridge.save("srv", { id: "old" }, 0, [], false, []);
    await bridge.save("srv", { id: "a" }, 0, [], false, []);
    daemon.on("GET /health", HEALTH_HISTORY).on("GET /sessions", { body: { sessions: [session("a")] } });
    await store.setMachine("m", daemon.url, null, "srv");
    expect([store.history, store.collab]).toEqual([true, true]);
    await store.writes;
    expect((await bridge.list("srv")).map((s) => s.id)).toEqual(["a"]);
  });

  it.each([
    [404, undefined, "Update qeld on this computer to support conversations."],
    [200, { sessions: "no" }, "Invalid session list from qeld."],
    [500, { error: "disk full" }, "disk full"],
    [503, { raw: "<html>Service Unavailable</html>" }, "HTTP 503"],
    [502, { raw: "" }, "HTTP 502"],
  ])("a list answer %s fails the binding", async (status, body, text) => {
    const { store } = make_store();
    const sent = body && typeof body === "object" && "raw" in body ? { status, raw: body.raw as string } : { status, body };
    daemon.on("GET /health", HEALTH_PLAIN).on("GET /sessions", sent);
    await store.setMachine("m", daemon.url);
    expect(store.error).toBe(text);
    expect([store.ready, store.loading, store.sync]).toEqual([false, false, ""]);
  });

  it("binds offline from saved copies when the computer is unreachable, and never sends then", async () => {
    const { store, bridge, lines } = make_store();
    const url = await dead_url();
    await bridge.save("m", session("old", { updatedAt: "2026-01-01" }), 3, [turn("old", 1)], false, []);
    await bridge.save("m", session("new", { updatedAt: "2026-02-01" }), 4, [turn("new", 1), turn("new", 2)], false, []);
    await bridge.save("m", { id: "none" }, 0, [], false, []);
    const prune = vi.spyOn(bridge, "prune");
    await store.setMachine("m", url, "new");
    expect(lines).toContain("qeld unreachable; showing 3 saved conversations");
    expect(store.sessions.map((s) => s.id)).toEqual(["new", "old", "none"]);
    expect([store.ready, store.history, store.listed]).toEqual([true, true, false]);
    // The copy shows, the sync fails without an answer and the store stays offline.
    await until(() => store.sync === "offline" && !store.loading && store.tasks.length === 2, "the copy");
    expect(store.session?.messages?.map((m) => m.content)).toEqual(["question 1", "answer 1", "question 2", "answer 2"]);
    expect(store.rev).toBe(4);
    expect(store.canSend).toBe(false);
    expect(await store.submit("hello")).toBe(false);
    expect(prune).not.toHaveBeenCalled();

    // A conversation without a saved turn cannot be shown at all.
    await store.open("none");
    expect(store.loadError).toBe(UNREACHABLE_UNSAVED);
    expect(store.sync).toBe("offline");
  });

  it("leaves the offline state when the computer answers again", async () => {
    const { store, bridge } = make_store();
    const url = await dead_url();
    await bridge.save("m", session("s"), 3, [turn("s", 1)], false, []);
    await store.setMachine("m", url, "s");
    await until(() => store.sync === "offline" && store.tasks.length === 1, "the offline copy");
    store.retrySync();
    await until(() => store.error !== "", "the failed refresh");
    expect(store.sync).toBe("offline");

    const back = await new FakeDaemon().start(Number(new URL(url).port));
    try {
      back
        .on("GET /health", HEALTH_HISTORY)
        .on("GET /sessions", { body: { sessions: [session("s")] } })
        .on("GET /collab", { body: { requests: [] } })
        .on("GET /sessions/s/history", { body: answer("s", [turn("s", 1), turn("s", 2)], { rev: 5 }) });
      store.retrySync();
      await until(() => store.tasks.length === 2 && store.sync === "", "the sync after coming back");
      expect([store.listed, store.error, store.canSend]).toEqual([true, "", true]);
    } finally {
      await back.close();
    }
  });

  it("fails in words naming the computer when unreachable with nothing saved, never with the network's own text", async () => {
    const { store, lines } = make_store();
    await store.setMachine("m", await dead_url(), undefined, "m", "Studio Mac");
    expect(store.error).toBe("Studio Mac is not reachable.");
    // The HTTP facility's own words stay in the log, for diagnosis.
    expect(lines.some((line) => line.includes("fetch failed"))).toBe(true);
    expect(store.ready).toBe(false);
    expect(store.sessions).toEqual([]);
  });
});

describe("a daemon that accepts requests and never answers", () => {
  const never = () => new Promise<never>(() => {});
  it.each([
    ["the list while binding: the store binds from its saved copies", ["GET /sessions", "GET /sessions/s/history"], true, ["s"], "offline", ""],
    ["the history while opening: the copy shows, offline", ["GET /sessions/s/history"], true, ["s"], "offline", ""],
    ["the list with nothing saved: the binding fails as unreachable", ["GET /sessions"], false, [], "", "The computer is not reachable."],
  ] as const)("%s", async (_name, routes, saved, ids, sync, error) => {
    const { store, bridge } = make_store();
    store.requestTimeoutMs = 200;
    if (saved) await bridge.save("m", session("s"), 3, [turn("s", 1)], false, []);
    daemon
      .on("GET /health", HEALTH_HISTORY)
      .on("GET /sessions", { body: { sessions: [session("s")] } });
    for (const route of routes) daemon.on(route, never);
    await store.setMachine("m", daemon.url, "s");
    await until(() => !store.loading && store.sync === sync && store.recovering === null && (ids.length === 0 || store.tasks.length === 1), "the time-out");
    expect([store.sessions.map((s) => s.id), store.error]).toEqual([ids, error]);
    expect(store.loadError).toBe("");
  });
});

describe("a conversation wanted while the list loads", () => {
  it.each([
    ["for the computer being bound opens in place of the remembered one", "m", "b"],
    ["for another computer leaves the remembered one", "other", "a"],
  ])("%s", async (_name, machineId, expected) => {
    const { store } = make_store();
    const held = deferred<void>();
    daemon
      .on("GET /health", HEALTH_PLAIN)
      .on("GET /sessions", async () => {
        await held.promise;
        return { body: { sessions: [session("a"), session("b")] } };
      })
      .on("GET /sessions/a", { body: answer("a", [turn("a", 1)]) })
      .on("GET /sessions/b", { body: answer("b", [turn("b", 1)]) });
    const binding = store.setMachine("m", daemon.url, "a");
    store.openWhenListed(machineId, "b");
    held.resolve();
    await binding;
    expect(store.sessionId).toBe(expected);
    // A wish made once the list is there does not carry over to the next binding.
    store.openWhenListed("m", "b");
    await store.setMachine("m", daemon.url, "a");
    expect(store.sessionId).toBe("a");
  });
});

describe("opening", () => {
  it("drops the answer of a conversation left before it arrived", async () => {
    const { store } = make_store();
    const slow = deferred<void>();
    daemon
      .on("GET /health", HEALTH_PLAIN)
      .on("GET /sessions", { body: { sessions: [session("a"), session("b")] } })
      .on("GET /sessions/a", async () => {
        await slow.promise;
        return { body: answer("a", [turn("a", 1), turn("a", 2)]) };
      })
      .on("GET /sessions/b", { body: answer("b", [turn("b", 1)]) });
    await store.setMachine("m", daemon.url, null);
    const first = store.open("a");
    await until(() => daemon.requests("GET /sessions/a").length === 1, "the first request");
    await store.open("b");
    slow.resolve();
    await first;
    expect(store.sessionId).toBe("b");
    expect(store.tasks.map((t) => t.id)).toEqual(["b-t1"]);
    expect(store.session?.id).toBe("b");
  });

  it("keeps eight left conversations in memory and reopens them with only what changed", async () => {
    const { store } = make_store();
    const ids = Array.from({ length: 9 }, (_, i) => `c${i}`);
    daemon.on("GET /health", HEALTH_PLAIN).on("GET /sessions", { body: { sessions: ids.map((id) => session(id)) } });
    for (const id of ids) daemon.on(`GET /sessions/${id}`, (req) => ({ body: { ...answer(id, req.query.has("since") ? [] : [turn(id, 1)], { rev: 5 }), full: !req.query.has("since") } }));
    await store.setMachine("m", daemon.url, null);
    for (const id of ids) await store.open(id);
    store.newChat();
    expect(store.cached).toEqual(ids.slice(1));

    // A cached one shows at once and asks for what changed since its revision.
    const reopening = store.open("c5");
    expect(store.tasks.map((t) => t.id)).toEqual(["c5-t1"]);
    expect(store.loading).toBe(false);
    await reopening;
    expect(daemon.requests("GET /sessions/c5").at(-1)?.query).toEqual({ since: "5" });
    expect(store.tasks.map((t) => t.id)).toEqual(["c5-t1"]);

    // The dropped one loads from scratch.
    const dropped = store.open("c0");
    expect([store.loading, store.tasks.length]).toEqual([true, 0]);
    await dropped;
    expect(daemon.requests("GET /sessions/c0").at(-1)?.query).toEqual({});
  });

  it("shows the saved copy first and stores the newest page with replace when the daemon resets", async () => {
    const { store, bridge, lines } = make_store();
    await bridge.save("m", session("s"), 9, [turn("s", 1), turn("s", 2), turn("s", 3)], false, []);
    const fresh = [turn("s", 4), turn("s", 5)];
    daemon
      .on("GET /health", HEALTH_HISTORY)
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s/history", (req) => ({
        body: req.query.has("since") ? { ...answer("s", []), reset: true, rev: 12 } : answer("s", fresh, { rev: 12, before: "cur-4" }),
      }));
    const save = vi.spyOn(bridge, "save");
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.rev === 12, "the synced page");
    expect(daemon.requests("GET /sessions/s/history").map((r) => r.query)).toEqual([{ since: "9", limit: "50" }, { limit: "20" }]);
    expect(lines).toContain("history reset by qeld; loading the newest page");
    expect(store.tasks.map((t) => t.seq)).toEqual([4, 5]);
    expect([store.storedFrom, store.before, store.sync]).toEqual([4, "cur-4", ""]);
    await store.writes;
    const call = save.mock.calls.at(-1)!;
    expect(call[4]).toBe(true);
    expect(call[3].map((b) => [b.task.id, b.cursor])).toEqual([["s-t4", "cur-4"], ["s-t5", undefined]]);
    const copy = await bridge.load("m", "s", null, 20);
    expect(copy!.turns.map((b) => b.task.seq)).toEqual([4, 5]);
    expect([copy!.oldest, copy!.cursor, copy!.syncRev]).toEqual([4, "cur-4", 12]);
  });

  it("removes a conversation the daemon no longer has, with its copy", async () => {
    const { store, bridge, lines } = make_store();
    await bridge.save("m", session("s"), 2, [turn("s", 1)], false, []);
    daemon
      .on("GET /health", HEALTH_HISTORY)
      .on("GET /sessions", { body: { sessions: [session("s"), session("t")] } })
      .on("GET /sessions/s/history", { status: 404, body: { error: "session not found" } });
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sessionId === null, "the removal");
    expect(lines).toContain("conversation s is gone from qeld");
    expect(store.sessions.map((s) => s.id)).toEqual(["t"]);
    await store.writes;
    expect(await bridge.load("m", "s", null, 20)).toBeNull();
  });

  it.each([
    ["removed computer: the pending save is dropped", true, false],
    ["computer left: the pending save is written", false, true],
  ])("%s", async (_name, removed, kept) => {
    const { store, streams, bridge } = await open_running();
    await store.writes;
    streams.at(-1)!.send("message", { id: 6, messageId: "r1", message: "partial" });
    await bridge.remove("m", null);
    if (removed) store.forgetComputer();
    store.detach();
    await store.writes;
    expect((await bridge.load("m", "s", null, 20)) !== null).toBe(kept);
  });
});

describe("older turns", () => {
  it("pages from the copy while it reaches lower, then from the daemon with the stored cursor", async () => {
    const { store, bridge, lines } = make_store();
    const all = Array.from({ length: 45 }, (_, i) => turn("s", i + 1));
    await bridge.save("m", session("s"), 50, all.slice(5), false, []);
    await bridge.save("m", session("s"), 50, [{ ...all[5], cursor: "c6" }], false, []);
    daemon
      .on("GET /health", HEALTH_HISTORY)
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s/history", (req) => {
        if (req.query.has("since")) return { body: answer("s", [], { rev: 50 }) };
        expect(req.query.get("before")).toBe("c6");
        return { body: answer("s", all.slice(0, 5), { rev: 50 }) };
      });
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync === "" && store.tasks.length === 20, "the newest copy").catch((e) => {
      throw new Error(`${e.message}: ${lines.join("|")} ${store.sync}`);
    });
    expect([store.tasks[0].seq, store.storedFrom, store.before]).toEqual([26, 6, "c6"]);

    await store.loadOlder();
    expect(store.tasks[0].seq).toBe(6);
    expect(daemon.requests("GET /sessions/s/history").filter((r) => "before" in r.query)).toEqual([]);
    expect(store.hasOlder).toBe(true);

    await store.loadOlder();
    expect(store.tasks.map((t) => t.seq)).toEqual(Array.from({ length: 45 }, (_, i) => i + 1));
    expect([store.storedFrom, store.before, store.hasOlder]).toEqual([1, null, false]);
    await store.writes;
    expect((await bridge.load("m", "s", null, 100))!.turns).toHaveLength(45);
  });

  it("says older turns aren't available offline when the daemon cannot be reached", async () => {
    const { store, bridge } = make_store();
    await bridge.save("m", session("s"), 3, [{ ...turn("s", 4), cursor: "c4" }, turn("s", 5)], false, []);
    await store.setMachine("m", await dead_url(), "s");
    await until(() => store.tasks.length === 2 && store.sync === "offline", "the offline copy");
    await store.loadOlder();
    expect(store.olderError).toBe(OLDER_OFFLINE);
    expect(store.tasks.map((t) => t.seq)).toEqual([4, 5]);
  });
});

describe("a saved copy with no cursor below its lowest turn", () => {
  // The copy holds only turn 31 (as a save of the current turn re-creates it after the copies
  // were cleared); the daemon holds 31 turns.
  const all = Array.from({ length: 31 }, (_, i) => turn("s", i + 1));
  function serve(first?: { status: number; body: unknown }) {
    let calls = 0;
    daemon
      .on("GET /health", HEALTH_HISTORY)
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s/history", (req) => {
        calls += 1;
        if (calls === 1 && first) return first;
        if (req.query.has("since")) return { body: answer("s", [], { rev: 41 }) };
        if (req.query.get("before") === "c12") return { body: answer("s", all.slice(0, 11), { rev: 41 }) };
        return { body: answer("s", all.slice(11), { rev: 41, before: "c12" }) };
      });
  }

  it("is not synced onto: the newest page replaces it, and older turns page in from its cursor", async () => {
    const { store, bridge } = make_store();
    await bridge.save("m", session("s"), 40, [all[30]], false, []);
    serve();
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync === "" && store.tasks.length === 20, "the newest page");
    expect(daemon.requests("GET /sessions/s/history").map((r) => r.query)).toEqual([{ limit: "20" }]);
    expect([store.tasks[0].seq, store.storedFrom, store.before]).toEqual([12, 12, "c12"]);
    await store.writes;
    const copy = await bridge.load("m", "s", null, 20);
    expect([copy!.oldest, copy!.cursor]).toEqual([12, "c12"]);

    await store.loadOlder();
    expect(store.tasks.map((t) => t.seq)).toEqual(all.map((t) => t.task.seq));
    expect(store.olderError).toBe("");
  });

  it("older turns asked for while it is shown reload the newest page instead of failing", async () => {
    const { store, bridge } = make_store();
    await bridge.save("m", session("s"), 40, [all[30]], false, []);
    serve({ status: 500, body: { error: "busy" } });
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync === "failed", "the failed sync");
    expect(store.tasks.map((t) => t.seq)).toEqual([31]);

    await store.loadOlder();
    expect(store.olderError).toBe("");
    expect(daemon.requests("GET /sessions/s/history").at(-1)?.query).toEqual({ limit: "20" });
    expect([store.tasks[0].seq, store.tasks.length, store.before, store.hasOlder]).toEqual([12, 20, "c12", true]);
    await store.writes;
    const copy = await bridge.load("m", "s", null, 20);
    expect([copy!.oldest, copy!.cursor]).toEqual([12, "c12"]);
    await store.loadOlder();
    expect(store.tasks).toHaveLength(31);
  });

  it.each([
    ["a 500", { status: 500, body: { error: "busy" } }, OLDER_FAILED],
    ["no answer in time", "hang", OLDER_OFFLINE],
  ] as const)("a reload of the newest page that failed (%s) is tried again by a later scroll-up", async (_name, failure, text) => {
    const { store, bridge } = make_store();
    let calls = 0;
    await bridge.save("m", session("s"), 40, [all[30]], false, []);
    daemon
      .on("GET /health", HEALTH_HISTORY)
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s/history", async (req) => {
        calls += 1;
        // The sync on opening and the first reload fail.
        if (calls <= 2) {
          if (failure !== "hang") return failure;
          await new Promise((r) => setTimeout(r, 300));
        }
        if (req.query.get("before") === "c12") return { body: answer("s", all.slice(0, 11), { rev: 41 }) };
        return { body: answer("s", all.slice(11), { rev: 41, before: "c12" }) };
      });
    if (failure === "hang") store.requestTimeoutMs = 50;
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync !== "syncing" && store.sync !== "" && !store.loading, "the failed sync");
    await store.loadOlder();
    expect([store.olderError, store.tasks.length]).toEqual([text, 1]);

    store.requestTimeoutMs = 30_000;
    await store.loadOlder();
    expect([store.olderError, store.tasks[0].seq, store.before]).toEqual(["", 12, "c12"]);
    await store.loadOlder();
    expect(store.tasks).toHaveLength(31);
  });
});

/**
 * Serves conversation "s" of `n` turns (and "t" of one) the way qeld pages it: the newest 20 with
 * the cursor "c<seq>" of the turns below, older pages from such a cursor, and nothing changed since
 * revision 30.
 */
function serve_pages(n: number) {
  const all = Array.from({ length: n }, (_, i) => turn("s", i + 1));
  const page = (below: number) => {
    const from = Math.max(1, below - 20);
    return answer("s", all.slice(from - 1, below - 1), { rev: 30, ...(from > 1 ? { before: `c${from}` } : {}) });
  };
  daemon
    .on("GET /health", HEALTH_HISTORY)
    .on("GET /sessions", { body: { sessions: [session("s"), session("t")] } })
    .on("GET /sessions/t/history", { body: answer("t", [turn("t", 1)], { rev: 30 }) })
    .on("GET /sessions/s/history", (req) => {
      if (req.query.has("since")) return { body: answer("s", [], { rev: 30 }) };
      const before = req.query.get("before");
      if (before !== null) return { body: page(Number(before.slice(1))) };
      return { body: page(n + 1) };
    });
  return all;
}

const history_queries = () => daemon.requests("GET /sessions/s/history").map((r) => r.query);

const seqs_from = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => i + from);
const stored_seqs = async (bridge: ReturnType<typeof make_store>["bridge"]) =>
  (await bridge.load("m", "s", null, 100))!.turns.map((t) => t.task.seq);

describe("a long saved copy that reaches the first turn", () => {
  it("paged in to its first turn, is kept whole when opened again: synced with since, older turns read from it", async () => {
    const { store, bridge } = make_store();
    serve_pages(25);
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync === "" && store.tasks.length === 20, "the newest page");
    await store.writes;
    const save = vi.spyOn(bridge, "save");
    await store.loadOlder();
    expect(store.tasks).toHaveLength(25);
    await store.writes;
    // The page joins the stored turns: it is stored alone.
    expect(save.mock.calls.map((c) => [c[3].length, c[4]])).toEqual([[5, false]]);

    void store.open("t");
    await until(() => store.sessionId === "t" && store.sync === "", "the other conversation");
    void store.open("s");
    await until(() => store.sessionId === "s" && store.sync === "" && !store.loading, "the conversation again");
    expect(history_queries()).toEqual([{ limit: "20" }, { before: "c6", limit: "20" }, { since: "30", limit: "50" }]);
    expect([store.tasks[0].seq, store.storedFrom, store.before]).toEqual([6, 1, null]);
    await store.writes;
    expect((await bridge.load("m", "s", null, 100))!.turns).toHaveLength(25);

    await store.loadOlder();
    expect(store.tasks.map((t) => t.seq)).toEqual(Array.from({ length: 25 }, (_, i) => i + 1));
    expect(history_queries()).toHaveLength(3);
  });

  it("a read of it that fails while older turns page in keeps every stored turn, and the next scroll-up reads them", async () => {
    const { store, bridge, lines } = make_store();
    const all = serve_pages(25);
    await bridge.save("m", session("s"), 30, all, false, []);
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync === "" && !store.loading && store.tasks.length === 20, "the copy");
    vi.spyOn(bridge, "load").mockRejectedValueOnce(new Error("database is locked"));
    await store.loadOlder();
    expect(lines).toContain("reading the local copy failed: database is locked");
    expect([store.olderError, store.tasks[0].seq, store.storedFrom]).toEqual([OLDER_FAILED, 6, 1]);
    await store.writes;
    expect((await bridge.load("m", "s", null, 100))!.turns).toHaveLength(25);

    await store.loadOlder();
    expect([store.olderError, store.tasks.length]).toEqual(["", 25]);
    expect(history_queries()).toEqual([{ since: "30", limit: "50" }]);
  });

  it.each([
    ["cannot be read when opened: the newest page shows and the stored turns stay", true, seqs_from(1, 25), 12],
    ["is not there when opened: the newest page is stored", false, seqs_from(6, 25), 30],
  ] as const)("a copy that %s", async (_name, unreadable, stored, syncRev) => {
    const { store, bridge, lines } = make_store();
    const all = serve_pages(25);
    if (unreadable) {
      await bridge.save("m", session("s"), 12, all, false, []);
      vi.spyOn(bridge, "load").mockRejectedValueOnce(new Error("database is locked"));
    }
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync === "" && !store.loading && store.tasks.length > 0, "the conversation");
    expect(lines.includes("reading the local copy failed: database is locked")).toBe(unreadable);
    expect([history_queries(), store.tasks.map((t) => t.seq), store.rev]).toEqual([[{ limit: "20" }], seqs_from(6, 25), 30]);
    await store.writes;
    expect(await stored_seqs(bridge)).toEqual(stored);
    expect((await bridge.load("m", "s", null, 100))!.syncRev).toBe(syncRev);
  });

  it("that could not be read when opened gets nothing written onto it while it stays open; opened again, it is synced from its own revision", async () => {
    const { store, bridge } = make_store();
    const all = serve_pages(25);
    daemon.on("POST /tasks", { body: { id: "s-t26", sessionId: "s", seq: 26, rev: 1, status: "queued", eventId: 1 } });
    await bridge.save("m", session("s"), 12, all, false, []);
    vi.spyOn(bridge, "load").mockRejectedValueOnce(new Error("database is locked"));
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync === "" && !store.loading && store.tasks.length === 20, "the newest page");
    // A turn started now would be saved at once onto a copy whose turns and revision are unknown.
    expect(await store.submit("one more")).toBe(true);
    await until(() => store.recovering === null, "the recovery after the send");
    await store.writes;
    expect(await stored_seqs(bridge)).toEqual(seqs_from(1, 25));
    expect((await bridge.load("m", "s", null, 100))!.syncRev).toBe(12);

    void store.open("t");
    await until(() => store.sessionId === "t" && store.sync === "", "the other conversation");
    void store.open("s");
    await until(() => store.sessionId === "s" && store.sync === "" && !store.loading, "the conversation again");
    expect(history_queries().at(-1)).toEqual({ since: "12", limit: "50" });
    expect([store.tasks[0].seq, store.storedFrom]).toEqual([6, 1]);
  });

  it("that could not be read when opened does not keep a conversation begun from a new chat from being saved", async () => {
    const { store, bridge } = make_store();
    daemon
      .on("GET /health", { body: { apiVersion: 3, features: ["sessionHistory"] } })
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s/history", { body: answer("s", [turn("s", 1)], { rev: 3 }) })
      .on("GET /sessions/n/history", { body: answer("n", [turn("n", 1)], { rev: 1 }) })
      .on("POST /tasks", { body: { id: "n-t1", sessionId: "n", seq: 1, rev: 1, status: "queued", eventId: 1 } });
    await bridge.save("m", session("s"), 3, [turn("s", 1)], false, []);
    vi.spyOn(bridge, "load").mockRejectedValueOnce(new Error("database is locked"));
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync === "" && !store.loading && store.tasks.length === 1, "the conversation");
    store.newChat();
    expect(await store.submit("a new one")).toBe(true);
    await until(() => store.recovering === null, "the recovery after the send");
    await store.writes;
    expect((await bridge.load("m", "n", null, 20))?.turns.map((t) => t.task.id)).toEqual(["n-t1"]);
  });

  it("paged in from the daemon after the copies were cleared, leaves a copy that opens on the newest turns, not on the paged-in ones", async () => {
    const { store, bridge } = make_store();
    serve_pages(25);
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync === "" && store.tasks.length === 20, "the newest page");
    await store.writes;
    await bridge.clear(); // Settings › Clear saved copies
    await store.loadOlder();
    expect(store.tasks).toHaveLength(25);
    await store.writes;

    void store.open("t");
    await until(() => store.sessionId === "t" && store.sync === "", "the other conversation");
    void store.open("s");
    await until(() => store.sessionId === "s" && store.sync === "" && !store.loading, "the conversation again");
    expect(store.tasks.map((t) => t.seq)).toEqual(Array.from({ length: 20 }, (_, i) => i + 6));
    await store.loadOlder();
    expect(store.tasks).toHaveLength(25);
  });

  it("paged in from the daemon while the copy cannot be read to tell whether the page joins it, is not stored alone", async () => {
    const { store, bridge, lines } = make_store();
    const all = serve_pages(46);
    // The newest 20 of 25 shown with the daemon's cursor below them; then the copies are cleared
    // and turns 26 to 46 reach the copy, which now begins far above what the page joins.
    await bridge.save("m", session("s"), 30, all.slice(5, 25).map((t, i) => (i === 0 ? { ...t, cursor: "c6" } : t)), false, []);
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync === "" && !store.loading && store.tasks.length === 20, "the copy");
    await store.writes;
    await bridge.clear();
    await bridge.save("m", session("s"), 30, all.slice(25), false, []);
    const load = bridge.load.bind(bridge);
    vi.spyOn(bridge, "load").mockImplementation(async (machine, id, below, limit) => {
      if (limit === 0) throw new Error("database is locked");
      return load(machine, id, below, limit);
    });
    await store.loadOlder();
    await store.writes;
    vi.mocked(bridge.load).mockRestore();
    expect(lines).toContain("reading the local copy failed: database is locked");
    expect([store.tasks.map((t) => t.seq), store.olderError]).toEqual([seqs_from(1, 25), ""]);
    // Everything shown is stored in its place: a copy from the first turn with no gap in it.
    expect(await stored_seqs(bridge)).toEqual(seqs_from(1, 25));
  });

  it.each([
    ["21 turns from the first, as a conversation started here saves them", 21, 1, null, { since: "30", limit: "50" }, 21],
    ["20 turns with the daemon's cursor below the lowest", 25, 6, "c6", { since: "30", limit: "50" }, 20],
    ["one turn above the first without a cursor, as saved after the copies were cleared", 25, 25, null, { limit: "20" }, 20],
    ["turns with the daemon's cursor below them and a gap above", 25, 6, "c6", { limit: "20" }, 20, [6, 7, 8, 25]],
  ] as const)("%s", async (_name, n, lowest, cursor, query, kept, only?: readonly number[]) => {
    const { store, bridge } = make_store();
    const all = serve_pages(n);
    const stored = only ? only.map((seq) => all[seq - 1]) : all.slice(lowest - 1);
    await bridge.save("m", session("s"), 30, stored.map((t, i) => (i === 0 && cursor ? { ...t, cursor } : t)), false, []);
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync === "" && !store.loading && store.tasks.length > 0, "the conversation");
    expect(history_queries()).toEqual([query]);
    await store.writes;
    expect((await bridge.load("m", "s", null, 100))!.turns).toHaveLength(kept);
  });
});

describe("a sync that lands while older turns load", () => {
  // 25 turns, the newest 20 shown. While the page below them is on its way, the daemon grows and
  // the conversation is synced: after a reset the newest page takes the place of what was shown,
  // otherwise the new turn joins it.
  it.each([
    ["from the daemon, the newest page after a reset", "daemon", 47],
    ["from the saved copy, the newest page after a reset", "copy", 47],
    ["from the daemon, a sync of what changed", "daemon", 26],
    ["from the saved copy, a sync of what changed", "copy", 26],
  ] as const)("%s", async (_name, road, grown) => {
    const { store, bridge } = make_store();
    const all = Array.from({ length: 47 }, (_, i) => turn("s", i + 1));
    let n = 25;
    let rev = 30;
    const page = (below: number) => {
      const from = Math.max(1, below - 20);
      return answer("s", all.slice(from - 1, below - 1), { rev, ...(from > 1 ? { before: `c${from}` } : {}) });
    };
    const gate = deferred<void>();
    let waiting = false;
    let held = false;
    const hold = async () => {
      if (held) return;
      held = waiting = true;
      await gate.promise;
    };
    daemon
      .on("GET /health", HEALTH_HISTORY)
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s/history", async (req) => {
        const since = req.query.get("since");
        if (since !== null) {
          if (Number(since) === rev) return { body: answer("s", [], { rev }) };
          return { body: grown === 26 ? answer("s", [all[25]], { rev }) : answer("s", [], { rev, reset: true }) };
        }
        const before = req.query.get("before");
        if (before === null) return { body: page(n + 1) };
        await hold();
        return { body: page(Number(before.slice(1))) };
      });
    if (road === "copy") {
      await bridge.save("m", session("s"), 30, all.slice(0, 25), false, []);
      const load = bridge.load.bind(bridge);
      vi.spyOn(bridge, "load").mockImplementation(async (machine, id, below, limit) => {
        const copy = await load(machine, id, below, limit);
        if (below === 6 && limit === PAGE_TURNS) await hold();
        return copy;
      });
    }
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.sync === "" && !store.loading && store.tasks.length === 20, "the newest 20");
    await store.writes;

    const older = store.loadOlder();
    await until(() => waiting, "the older page on its way");
    n = grown;
    rev = 31;
    store.resync();
    await until(() => store.sync === "" && store.tasks.at(-1)?.seq === grown, "the sync");
    gate.resolve();
    await older;
    await store.writes;
    if (grown === 26) {
      expect([store.tasks.map((t) => t.seq), store.olderError]).toEqual([seqs_from(1, 26), ""]);
      expect(await stored_seqs(bridge)).toEqual(seqs_from(1, 26));
      return;
    }
    // The page below turn 6 joins nothing shown now: it is dropped, and the next scroll-up asks
    // below the newest page.
    expect([store.tasks.map((t) => t.seq), store.hasOlder, store.olderError]).toEqual([seqs_from(28, 47), true, ""]);
    expect(await stored_seqs(bridge)).toEqual(seqs_from(28, 47));
    await store.loadOlder();
    expect(store.tasks.map((t) => t.seq)).toEqual(seqs_from(8, 47));
    await store.writes;
    expect(await stored_seqs(bridge)).toEqual(seqs_from(8, 47));
  });
});

describe("the running turn", () => {
  it("a token changes nothing the views beside the transcript read; a step, a usage or the turn's end does", async () => {
    const { store, streams } = await open_running();
    const stream = streams.at(-1)!;
    await store.writes;
    const same = (a: unknown[], b: unknown[]) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));
    let before = shape_without_stream(store);
    const cases: [string, string, Record<string, unknown>, boolean][] = [
      ["the first token", "message", { id: 6, messageId: "r1", role: "assistant", message: "Hel" }, false],
      ["a token more", "message", { id: 7, messageId: "r1", role: "assistant", message: "Hello" }, false],
      ["a step", "activity", { id: 8, activity: { id: "a1", taskId: "s-t3", title: "Ran ls", status: "running" } }, true],
      ["a usage", "usage", { id: 9, usage: { inputTokens: 5 } }, true],
      ["a token after them", "message", { id: 10, messageId: "r1", role: "assistant", message: "Hello there" }, false],
      ["the end of the turn", "status", { id: 11, status: "succeeded" }, true],
    ];
    for (const [what, type, event, changed] of cases) {
      stream.send(type, event);
      const after = shape_without_stream(store);

      expect(!same(before, after), what).toBe(changed);
      before = after;
    }
  });

  it("follows the stream from the turn's cursor and applies message, activity, usage and question events", async () => {
    const { store, streams } = await open_running();
    const stream = streams.at(-1)!;
    expect(stream.url).toBe(`${daemon.url}/tasks/s-t3/events?after=5`);
    expect(stream.options.resumeParam).toBe("after");
    expect(store.busy).toBe(true);
    expect(store.canSend).toBe(false);

    stream.send("message", { id: 6, messageId: "r1", role: "assistant", message: "Hel", timestamp: "2026-03-01T00:00:00Z" });
    stream.send("message", { id: 7, messageId: "r1", role: "assistant", message: "Hello world" });
    stream.send("message", { id: 8, messageId: "u9", role: "user", message: "steer this" });
    stream.send("activity", { id: 9, activity: { id: "a1", taskId: "s-t3", title: "Ran ls", status: "running" } });
    stream.send("activity", { id: 10, activity: { id: "a1", taskId: "s-t3", title: "Ran ls", status: "completed" } });
    stream.send("usage", { id: 11, usage: { inputTokens: 5, outputTokens: 7 } });
    stream.send("question", { id: 12, question: { id: "q1", taskId: "s-t3", status: "pending", text: "Sure?" } });

    const messages = store.session!.messages!.filter((m) => m.taskId === "s-t3");
    expect(messages.slice(2)).toEqual([
      { id: "s-t3:r1", taskId: "s-t3", role: "assistant", content: "Hello world", createdAt: "2026-03-01T00:00:00Z" },
      { id: "u9", taskId: "s-t3", role: "user", content: "steer this" },
    ]);
    expect(store.activities).toEqual([{ id: "a1", taskId: "s-t3", title: "Ran ls", status: "completed" }]);
    expect(store.currentTask).toMatchObject({ eventId: 12, usage: { inputTokens: 5, outputTokens: 7 }, waiting: true });
    expect(store.session!.waiting).toBe(true);
    expect(store.sessions[0].waiting).toBe(true);
    expect(store.pendingQuestions.map((q) => q.id)).toEqual(["q1"]);
    expect(store.cursor).toBe(12);
  });

  it.each([
    // What is shown is in step with the daemon once the answer comes, whether it holds all the
    // stream delivered or less.
    ["answers with all the stream delivered", { body: answer("s", [turn("s", 3, { status: "running", eventId: 7, rev: 8 })], { rev: 8, full: false }) }, ""],
    ["answers with less than the stream delivered", { body: answer("s", [turn("s", 3, { status: "running", eventId: 6, rev: 8 })], { rev: 8, full: false }) }, ""],
    ["fails", { status: 500, body: { error: "busy" } }, "failed"],
  ] as const)("a failed steer's error while the turn runs, and a Retry whose sync the daemon %s: the error goes once the sync has its answer", async (_name, reply, sync) => {
    const { store, streams } = await open_running();
    const stream = streams.at(-1)!;
    daemon.on("POST /tasks/s-t3/steer", { status: 409, body: { error: "The turn is not running" } });
    expect(await store.steer("also check the logs")).toBe(false);
    expect(store.error).toBe("The turn is not running");
    stream.send("message", { id: 6, messageId: "r1", role: "assistant", message: "Hel" });
    stream.send("message", { id: 7, messageId: "r1", role: "assistant", message: "Hello" });
    daemon.on("GET /sessions/s/history", reply);
    await store.retrySync();
    expect([store.error, store.sync]).toEqual([sync === "" ? "" : "The turn is not running", sync]);
    expect([store.cursor, store.busy, streams.at(-1)]).toEqual([7, true, stream]);
  });

  it("ignores replayed events at or below the cursor, and undecodable ones", async () => {
    const { store, streams, lines } = await open_running();
    const stream = streams.at(-1)!;
    stream.send("message", { id: 7, messageId: "r1", message: "whole text" });
    const before = store.session;
    stream.send("message", { id: 7, messageId: "r1", message: "whole" });
    stream.send("message", { id: 3, messageId: "r0", message: "old" });
    stream.send("status", { id: "8", status: "failed" });
    stream.send("message", "{not json");
    expect(store.session).toBe(before);
    expect(store.cursor).toBe(7);
    expect(store.currentTask?.status).toBe("running");
    expect(lines.some((l) => l.startsWith("event decode failed: "))).toBe(true);
  });

  it("a final status closes the stream, saves the turn at once, fetches again and ends cancelling", async () => {
    const { store, streams, bridge } = await open_running();
    const stream = streams.at(-1)!;
    const save = vi.spyOn(bridge, "save");
    const requests = daemon.requests("GET /sessions/s/history").length;
    daemon.on("POST /tasks/s-t3/cancel", { status: 204 });
    await store.cancel();
    expect(store.cancelling).toBe(true);
    stream.send("status", { id: 6, status: "cancelled", timestamp: "2026-03-01T00:00:09Z" });
    expect(stream.closed).toBe(true);
    expect(store.cancelling).toBe(false);
    expect(store.currentTask).toMatchObject({ status: "cancelled", finishedAt: "2026-03-01T00:00:09Z" });
    expect(store.session?.activeTaskId).toBeUndefined();
    await store.writes;
    expect(save).toHaveBeenCalledTimes(1);
    expect(save.mock.calls[0][3].map((b) => b.task.id)).toEqual(["s-t3"]);
    await until(() => daemon.requests("GET /sessions/s/history").length > requests, "the fetch after the end");
  });

  it("an error event fails the store with its text", async () => {
    const { store, streams } = await open_running();
    streams.at(-1)!.send("error", { id: 6, message: "" });
    expect(store.error).toBe("Runner error");
    streams.at(-1)!.send("error", { id: 7, status: "failed", message: "model overloaded" });
    expect(store.currentTask).toMatchObject({ status: "failed", error: "model overloaded" });
  });

  it("keeps the shown state when a recovery brings an older view of the current turn", async () => {
    const { store, streams, lines } = await open_running();
    const stream = streams.at(-1)!;
    stream.send("message", { id: 9, messageId: "r1", message: "newer than the daemon's answer" });
    const shown = store.session;
    stream.interrupt();
    expect(lines).toContain("SSE interrupted; reconnecting and restoring history");
    expect(store.sync).toBe("syncing");
    await until(() => store.sync === "", "the recovery");
    expect(store.session).toBe(shown);
    expect(store.cursor).toBe(9);
    expect(streams.at(-1)).toBe(stream);
  });

  it("applies a recovery that is at least as new as the stream, and re-subscribes from its cursor", async () => {
    const { store, streams } = await open_running();
    daemon.on("GET /sessions/s/history", { body: answer("s", [turn("s", 3, { status: "running", eventId: 20, rev: 9 })], { rev: 9 }) });
    streams.at(-1)!.interrupt();
    await until(() => store.cursor === 20, "the recovery");
    expect(store.tasks.map((t) => t.seq)).toEqual([1, 2, 3]);
    expect(store.rev).toBe(9);
    // The stream of the same turn stays; it reconnects by itself.
    expect(streams).toHaveLength(1);
  });

  it("writes the running turn's copy at most once per interval, and at once when leaving", async () => {
    const { store, streams, bridge } = await open_running();
    const stream = streams.at(-1)!;
    await store.writes;
    const save = vi.spyOn(bridge, "save");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    for (let i = 6; i < 30; i++) stream.send("message", { id: i, messageId: "r1", message: "x".repeat(i) });
    expect(save).not.toHaveBeenCalled();
    vi.advanceTimersByTime(SAVE_INTERVAL_MS - 1);
    expect(save).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    await store.writes;
    expect(save).toHaveBeenCalledTimes(1);
    expect(save.mock.calls[0][3][0].messages.at(-1)?.content).toBe("x".repeat(29));

    stream.send("message", { id: 30, messageId: "r1", message: "y" });
    store.newChat();
    await store.writes;
    expect(save).toHaveBeenCalledTimes(2);
    expect(save.mock.calls[1][3][0].messages.at(-1)?.content).toBe("y");
    vi.advanceTimersByTime(SAVE_INTERVAL_MS * 2);
    await store.writes;
    expect(save).toHaveBeenCalledTimes(2);
  });
});

describe("collaboration requests", () => {
  it("loads the open conversation's requests, follows request events that touch it, and cancels", async () => {
    const { store } = await open_running();
    daemon.on("GET /collab", { body: { requests: [{ id: "r1", from: "s", to: "o", status: "open" }] } });
    await store.loadRequests();
    expect(daemon.requests("GET /collab").at(-1)?.query).toEqual({ session: "s" });
    expect(store.requests.map((r) => r.id)).toEqual(["r1"]);
    store.applyRequest({ id: "r2", from: "x", to: "y" });
    store.applyRequest({ id: "r3", from: "o", to: "s", status: "open" });
    store.applyRequest({ id: "r1", from: "s", to: "o", status: "answered" });
    expect(store.requests.map((r) => [r.id, r.status])).toEqual([
      ["r3", "open"],
      ["r1", "answered"],
    ]);
    daemon.on("POST /collab/requests/r3/cancel", (req) => ({
      body: { id: "r3", from: "o", to: "s", status: "cancelled", turnKept: req.query.get("stopTurn") ? "" : "o-t1" },
    }));
    expect(await store.cancelRequest("r3", false)).toBe("o-t1");
    expect(await store.cancelRequest("r3", true)).toBe("");
    expect(store.requests[0].status).toBe("cancelled");
    daemon.on("POST /collab/requests/r9/cancel", { status: 404, body: { error: "request not found" } });
    expect(await store.cancelRequest("r9", false)).toBe("");
    expect(store.error).toBe("request not found");
  });
});

describe("collaboration requests of the conversation left", () => {
  it("are not shown while the next conversation fails to load", async () => {
    const { store } = make_store();
    daemon
      .on("GET /health", HEALTH_HISTORY)
      .on("GET /sessions", { body: { sessions: [session("a"), session("b")] } })
      .on("GET /collab", { body: { requests: [{ id: "r1", from: "a", to: "o", status: "open" }] } })
      .on("GET /sessions/a/history", { body: answer("a", [turn("a", 1)], { rev: 1 }) })
      .on("GET /sessions/b/history", { status: 500, body: { error: "disk full" } });
    await store.setMachine("m", daemon.url, "a");
    await until(() => store.requests.length === 1, "the first conversation's requests");
    await store.open("b");
    expect([store.loadError, store.requests]).toEqual(["disk full", []]);
  });
});

describe("a token no longer accepted", () => {
  it("on the turn's stream closes it and fails the store with the pairing text", async () => {
    const { store, streams } = await open_running();
    const stream = streams.at(-1)!;
    stream.options.onUnauthorized!();
    expect(stream.closed).toBe(true);
    expect(store.error).toBe("This device needs to be paired again. Run qeld link on the computer and paste the new link in Settings.");
    expect(store.canSend).toBe(false);
  });
});

describe("removing the open conversation", () => {
  it("does not bring its copy back through a pending save", async () => {
    const { store, streams, bridge } = await open_running();
    streams.at(-1)!.send("message", { id: 6, messageId: "r1", message: "partial" });
    daemon.on("DELETE /sessions/s", { status: 204 });
    await store.deleteSession("s");
    await store.writes;
    expect(store.sessionId).toBeNull();
    expect(await bridge.load("m", "s", null, 20)).toBeNull();
  });
});

describe("removing a conversation", () => {
  it("removes its copy under the computer it was removed on, even after a quick switch of computer", async () => {
    const { store, bridge } = make_store();
    await bridge.save("m", session("t"), 2, [turn("t", 1)], false, []);
    daemon.on("GET /health", HEALTH_HISTORY).on("GET /sessions", { body: { sessions: [session("s"), session("t")] } });
    await store.setMachine("m", daemon.url, null);
    await store.writes;
    const remove = vi.spyOn(bridge, "remove");
    store.removeSession("t");
    const switching = store.setMachine("m2", daemon.url, null, "k2");
    await store.writes;
    expect(remove.mock.calls).toEqual([["m", "t"]]);
    expect(await bridge.load("m", "t", null, 20)).toBeNull();
    await switching;
  });
});

describe("starting a turn", () => {
  it("turns a new chat into the conversation the daemon created", async () => {
    const { store, streams, lines } = make_store();
    daemon
      .on("GET /health", HEALTH_PLAIN)
      .on("GET /sessions", { body: { sessions: [session("old")] } })
      .on("POST /tasks", { body: { id: "t1", sessionId: "new", status: "queued", eventId: 1, createdAt: "2026-05-01T00:00:00Z" } })
      .on("GET /sessions/new", { body: answer("new", [turn("new", 1, { status: "queued", eventId: 1, id: "t1" })]) });
    await store.setMachine("m", daemon.url, null);
    const sent = await store.submit("  Write a haiku ", { runner: "codex", model: "", attachments: ["u1"], mentions: [] });
    expect(sent).toBe(true);
    expect(daemon.requests("POST /tasks")[0].body).toEqual({ prompt: "  Write a haiku ", runner: "codex", attachments: ["u1"] });
    expect(lines).toContain("created turn t1 in session new");
    expect(store.sessionId).toBe("new");
    expect(store.sessions.map((s) => [s.id, s.title, s.updatedAt])).toEqual([
      ["new", "  Write a haiku ", "2026-05-01T00:00:00Z"],
      ["old", "Title old", "2026-01-01T00:00:00Z"],
    ]);
    expect(streams.at(-1)?.url).toBe(`${daemon.url}/tasks/t1/events?after=1`);
    expect(store.submitting).toBe(false);
  });

  it("a failed send in a new chat blocks sending until the draft changes; elsewhere a changed draft leaves the error", async () => {
    const { store } = make_store();
    daemon
      .on("GET /health", HEALTH_PLAIN)
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s", { body: answer("s", [turn("s", 1)]) })
      .on("POST /tasks", { status: 503, body: { error: "No runner can start now." } });
    await store.setMachine("m", daemon.url, null);
    expect(await store.submit("Check the disk")).toBe(false);
    expect([store.error, store.canSend]).toEqual(["No runner can start now.", false]);
    store.draftChanged();
    expect([store.error, store.canSend]).toEqual(["", true]);

    // An open conversation's error stands until it syncs again.
    await store.open("s");
    expect(await store.submit("Check the disk")).toBe(false);
    store.draftChanged();
    expect([store.error, store.canSend]).toEqual(["No runner can start now.", false]);
  });

  it("the end of the turn is fetched after the recovery begun with it, and that recovery's older list is not applied", async () => {
    const { store, streams } = make_store();
    const lists = [deferred<void>(), deferred<void>()];
    let listed = 0;
    const running = { id: "s-t1", sessionId: "s", seq: 1, rev: 1, status: "running", eventId: 1, createdAt: "2026-05-01T00:00:00Z" };
    daemon
      .on("GET /health", HEALTH_HISTORY)
      .on("GET /sessions", async () => {
        const call = listed++;
        if (call === 0) return { body: { sessions: [] } };
        // The recoveries' lists: the first was asked for while the turn still ran.
        await lists[call - 1].promise;
        return { body: { sessions: [session("s", { status: call === 1 ? "running" : "succeeded" })] } };
      })
      .on("POST /tasks", { body: running })
      .on("GET /sessions/s/history", (req) =>
        req.query.has("since")
          ? { body: answer("s", [turn("s", 1, { id: "s-t1", status: "succeeded", eventId: 2, rev: 2 })], { rev: 2 }) }
          : { body: answer("s", [turn("s", 1, { id: "s-t1", status: "running", eventId: 1 })], { rev: 1 }) },
      );
    await store.setMachine("m", daemon.url, null);
    expect(await store.submit("hi")).toBe(true);
    await until(() => listed === 2, "the first recovery's list request");
    streams.at(-1)!.send("status", { id: 2, status: "succeeded", timestamp: "2026-05-01T00:01:00Z" });
    expect(store.sessions[0].status).toBe("succeeded");
    lists[0].resolve();
    await until(() => daemon.requests("GET /sessions/s/history").length === 2, "the end-of-turn fetch");
    expect(store.sessions[0].status).toBe("succeeded");
    lists[1].resolve();
    await until(() => listed === 3 && store.recovering === null, "the end-of-turn list");
    expect([store.sessions[0].status, store.currentTask?.status, store.rev]).toEqual(["succeeded", "succeeded", 2]);
  });

  it("refuses to send while a turn runs, with blank text, and says so when qeld has no conversations", async () => {
    const { store } = make_store();
    daemon.on("GET /health", HEALTH_PLAIN).on("GET /sessions", { body: { sessions: [] } }).on("POST /tasks", { body: { id: "t1" } });
    await store.setMachine("m", daemon.url, null);
    expect(await store.submit("   ")).toBe(false);
    expect(await store.submit("hi")).toBe(false);
    expect(store.error).toBe("Update qeld on this computer to support conversations.");
    expect(store.canSend).toBe(false);
    store.newChat();
    expect(store.canSend).toBe(true);
  });
});

describe("managing conversations", () => {
  async function bound() {
    const t = make_store();
    daemon.on("GET /health", HEALTH_PLAIN).on("GET /sessions", {
      body: { sessions: [session("a", { handle: "bob" }), session("b", { handle: "bob" }), session("c")] },
    });
    await t.store.setMachine("m", daemon.url, null);
    return t;
  }

  it("taking a handle clears it from every other conversation; a refusal is returned, not shown", async () => {
    const { store } = await bound();
    daemon.on("PATCH /sessions/c", (req) =>
      (req.body as { takeHandle?: boolean }).takeHandle ? { body: session("c", { handle: "bob" }) } : { status: 409, body: { error: "@bob is taken" } },
    );
    expect(await store.setHandle("c", "bob", false)).toBe("@bob is taken");
    expect(store.error).toBe("");
    expect(await store.setHandle("c", "bob", true)).toBe("");
    expect(store.sessions.map((s) => [s.id, s.handle])).toEqual([
      ["c", "bob"],
      ["a", undefined],
      ["b", undefined],
    ]);
  });

  it("archiving removes the conversation, an archived session event updates it in place", async () => {
    const { store } = await bound();
    daemon.on("PATCH /sessions/a", { body: session("a", { archived: true }) });
    await store.patchSession("a", { archived: true });
    expect(store.sessions.map((s) => s.id)).toEqual(["b", "c"]);
    store.applySession(session("c", { archived: true, title: "Renamed" }));
    expect(store.sessions.map((s) => [s.id, s.archived])).toEqual([
      ["c", true],
      ["b", undefined],
    ]);
    // The daemon's own event for the archiving, arriving after the answer.
    store.applySession(session("a", { archived: true }));
    expect(store.sessions.map((s) => s.id)).toEqual(["c", "b"]);
  });

  it.each([
    ["a session event with a new handle", "event", { handle: "ann", model: "opus", effort: "high" }, { handle: "ann", model: "opus", effort: "high" }],
    ["a session event without the handle", "event", { model: "opus", effort: "high" }, { handle: undefined, model: "opus", effort: "high" }],
    ["a change answer after choosing the default model and effort", "patch", { handle: "bob" }, { handle: "bob", model: undefined, effort: undefined }],
  ] as const)("%s: the open conversation and its entry take the fields, and missing ones are cleared", async (_name, via, fields, expected) => {
    const { store } = make_store();
    const before = session("s", { handle: "bob", model: "opus", effort: "high", runner: "claude" });
    daemon
      .on("GET /health", HEALTH_PLAIN)
      .on("GET /sessions", { body: { sessions: [before] } })
      .on("GET /sessions/s", () => {
        const body = answer("s", [turn("s", 1)]);
        return { body: { ...body, session: { ...before, messages: body.session.messages } } };
      })
      .on("PATCH /sessions/s", { body: session("s", { runner: "claude", ...fields }) });
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.tasks.length === 1, "the conversation");
    expect(store.session).toMatchObject({ handle: "bob", model: "opus", effort: "high" });
    if (via === "event") store.applySession(session("s", { runner: "claude", ...fields }));
    else await store.patchSession("s", { model: "", effort: "" });
    const pick = (s: Record<string, unknown> | null | undefined) => ({ handle: s?.handle, model: s?.model, effort: s?.effort });
    expect(pick(store.session)).toEqual(expected);
    expect(pick(store.sessions[0])).toEqual(expected);
    expect([store.session?.runner, store.sessions[0].runner, store.session?.messages?.length]).toEqual(["claude", "claude", 2]);
  });

  it("follows queue positions of the current turn only while it is queued", async () => {
    const { store } = make_store();
    daemon
      .on("GET /health", HEALTH_PLAIN)
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s", { body: answer("s", [turn("s", 1, { status: "queued", eventId: 1 })]) });
    await store.setMachine("m", daemon.url, "s");
    await until(() => store.tasks.length === 1, "the conversation");
    store.applyQueue({ queued: [{ id: "s-t1", queuePosition: 2, queueReason: "slots" }] });
    expect(store.currentTask).toMatchObject({ queuePosition: 2, queueReason: "slots" });
    const same = store.currentTask;
    store.applyQueue({ queued: [{ id: "s-t1", queuePosition: 2, queueReason: "slots" }] });
    expect(store.currentTask).toBe(same);
    store.applyTask({ id: "s-t1", status: "queued", queuePosition: 1 });
    expect(store.currentTask).toMatchObject({ queuePosition: 1, queueReason: undefined });
    store.applyQueue({ queued: [] });
    expect(store.currentTask?.queuePosition).toBeUndefined();
  });
});

describe("a turn started elsewhere on the open conversation", () => {
  /** Conversation "s" open with two ended turns, and "o" beside it; `road` is how it is fetched. */
  async function open_finished(road: "history" | "detail") {
    const t = make_store();
    const route = road === "history" ? "GET /sessions/s/history" : "GET /sessions/s";
    daemon
      .on("GET /health", road === "history" ? HEALTH_HISTORY : HEALTH_PLAIN)
      .on("GET /sessions", { body: { sessions: [session("s", { status: "succeeded" }), session("o")] } })
      .on(route, { body: answer("s", [turn("s", 1), turn("s", 2)], { rev: 7 }) });
    await t.store.setMachine("m", daemon.url, "s");
    await until(() => t.store.tasks.length === 2 && t.store.sync === "" && !t.store.loading, "the conversation");
    return { ...t, route };
  }

  /** What the daemon holds once turn 3, running and at event `eventId`, has begun. */
  const with_third = (eventId: number, extra: Record<string, unknown> = {}) => {
    const body = answer("s", [turn("s", 3, { status: "running", eventId, rev: 8, ...extra })], { rev: 8, full: false });
    return { body: { ...body, session: { ...body.session, status: "running", activeTaskId: "s-t3" } } };
  };

  it.each(["history", "detail"] as const)("is fetched and followed live, its question shown and answerable (%s)", async (road) => {
    const { store, streams, route } = await open_finished(road);
    const asked = daemon.requests(route).length;
    daemon.on(route, (req) => (req.query.get("since") === "7" ? with_third(2) : { status: 500, body: { error: "asked without since" } }));
    store.applySession(session("s", { status: "running", activeTaskId: "s-t3" }));
    await until(() => streams.some((s) => s.url.includes("/tasks/s-t3/")), "the new turn's stream");
    expect(streams.map((s) => s.url)).toEqual([`${daemon.url}/tasks/s-t3/events?after=2`]);
    expect(daemon.requests(route).length).toBe(asked + 1);
    expect(store.tasks.map((t) => t.id)).toEqual(["s-t1", "s-t2", "s-t3"]);
    expect([store.busy, store.canSend, store.sync, store.error]).toEqual([true, false, "", ""]);

    const stream = streams[0];
    stream.send("question", { id: 3, question: { id: "q1", taskId: "s-t3", status: "pending", text: "Delete it?" } });
    expect(store.pendingQuestions.map((q) => q.id)).toEqual(["q1"]);
    expect([store.session?.waiting, store.sessions.find((s) => s.id === "s")?.waiting]).toEqual([true, true]);
    daemon.on("POST /tasks/s-t3/questions/q1/answer", { body: { id: "q1", taskId: "s-t3", status: "answered" } });
    expect(await store.answer(store.pendingQuestions[0], { approved: true })).toBe(true);
    expect(store.pendingQuestions).toEqual([]);
    expect([store.session?.waiting, store.sessions.find((s) => s.id === "s")?.waiting]).toEqual([false, false]);
    stream.send("message", { id: 4, messageId: "r1", role: "assistant", message: "Deleted." });
    expect(store.session?.messages?.at(-1)).toMatchObject({ id: "s-t3:r1", content: "Deleted." });
  });

  it.each([
    ["the current turn's own id", "running", session("s", { status: "running", activeTaskId: "s-t3" })],
    ["a turn of another conversation", "finished", session("o", { status: "running", activeTaskId: "o-t1" })],
    ["the open conversation without a turn", "finished", session("s", { status: "succeeded", title: "Renamed" })],
  ] as const)("is not fetched for %s", async (_name, state, event) => {
    const { store, streams } = state === "running" ? await open_running() : await open_finished("history");
    await until(() => store.recovering === null && store.sync === "", "the opening's sync");
    const asked = daemon.requests("GET /sessions/s/history").length;
    const opened = streams.length;
    store.applySession(event);
    expect(store.recovering).toBeNull();
    // A request the store makes after the event: one it would have made with it is logged by now.
    await store.loadRequests();
    expect(daemon.requests("GET /sessions/s/history").length).toBe(asked);
    expect(streams.length).toBe(opened);
    expect(store.sessions.find((s) => s.id === event.id)).toMatchObject(event);
  });

  it("our own send is not fetched twice when the daemon's event for it comes before the answer to the POST", async () => {
    const { store, streams } = await open_finished("history");
    const answered = deferred<void>();
    daemon
      .on("POST /tasks", async () => {
        await answered.promise;
        return { body: { id: "s-t3", sessionId: "s", seq: 3, status: "queued", eventId: 1, createdAt: "2026-05-01T00:00:00Z" } };
      })
      .on("GET /sessions/s/history", (req) => (req.query.get("since") === "7" ? with_third(1, { status: "queued" }) : { status: 500, body: {} }));
    const sending = store.submit("Delete the build folder");
    await until(() => daemon.requests("POST /tasks").length === 1, "the POST");
    store.applySession(session("s", { status: "queued", activeTaskId: "s-t3" }));
    expect(store.recovering).toBeNull();
    answered.resolve();
    expect(await sending).toBe(true);
    await until(() => store.recovering === null, "the send's own recovery");
    // The daemon's event for the turn, now known, after the answer.
    store.applySession(session("s", { status: "running", activeTaskId: "s-t3" }));
    expect(store.recovering).toBeNull();
    await store.loadRequests();
    expect(store.tasks.map((t) => t.id)).toEqual(["s-t1", "s-t2", "s-t3"]);
    expect(store.session?.messages?.filter((m) => m.taskId === "s-t3" && m.role === "user")).toHaveLength(1);
    expect(streams.filter((s) => s.url.includes("/tasks/s-t3/"))).toHaveLength(1);
    expect(daemon.requests("GET /sessions/s/history").filter((r) => r.query.since === "7")).toHaveLength(1);
  });

  /** A send of ours held at the daemon until `answer` lets it go with `reply`. */
  function held_send(reply: () => { status?: number; body: unknown }) {
    const answered = deferred<void>();
    daemon.on("POST /tasks", async () => {
      await answered.promise;
      return reply();
    });
    return { answer: () => answered.resolve() };
  }
  const turned_down = () => ({ status: 409, body: { error: "A turn is running", code: "task_running" } });

  it.each(["history", "detail"] as const)(
    "begun by another device while our send is on its way, is fetched and followed once the daemon turns ours down (%s)",
    async (road) => {
      const { store, streams, route } = await open_finished(road);
      daemon.on(route, (req) => (req.query.get("since") === "7" ? with_third(2) : { status: 500, body: { error: "asked without since" } }));
      const post = held_send(turned_down);
      const sending = store.submit("Delete the build folder");
      await until(() => daemon.requests("POST /tasks").length === 1, "the POST");
      store.applySession(session("s", { status: "running", activeTaskId: "s-t3" }));
      expect(store.recovering).toBeNull();
      post.answer();
      expect(await sending).toBe(false);
      await until(() => streams.some((s) => s.url.includes("/tasks/s-t3/")), "the other device's turn followed");
      expect(streams.map((s) => s.url)).toEqual([`${daemon.url}/tasks/s-t3/events?after=2`]);
      expect(store.tasks.map((t) => t.id)).toEqual(["s-t1", "s-t2", "s-t3"]);
      expect([store.busy, store.canSend]).toEqual([true, false]);
      streams[0].send("question", { id: 3, question: { id: "q1", taskId: "s-t3", status: "pending", text: "Delete it?" } });
      expect(store.pendingQuestions.map((q) => q.id)).toEqual(["q1"]);
    },
  );

  it("begun by another device while our send is on its way, is fetched when ours is taken as another turn and a recovery asked before both", async () => {
    const { store } = await open_finished("history");
    const first = deferred<void>();
    let asked = 0;
    // Our turn 4 leaves a gap below it, so the next sync asks for the newest page.
    const both = answer("s", [turn("s", 1), turn("s", 2), turn("s", 3, { rev: 8 }), turn("s", 4, { status: "queued", eventId: 1, rev: 9 })], { rev: 9 });
    daemon.on("GET /sessions/s/history", async () => {
      asked += 1;
      if (asked > 1) return { body: { ...both, session: { ...both.session, status: "queued", activeTaskId: "s-t4" } } };
      // A focus of the window during the send: its recovery asks before either turn began.
      await first.promise;
      return { body: answer("s", [], { rev: 7, full: false }) };
    });
    const post = held_send(() => ({ body: { id: "s-t4", sessionId: "s", seq: 4, status: "queued", eventId: 1, createdAt: "2026-05-01T00:00:00Z" } }));
    const sending = store.submit("Delete the build folder");
    await until(() => daemon.requests("POST /tasks").length === 1, "the POST");
    store.resync();
    await until(() => asked === 1, "the focus's recovery");
    store.applySession(session("s", { status: "running", activeTaskId: "s-t3" }));
    post.answer();
    expect(await sending).toBe(true);
    first.resolve();
    await until(() => asked === 2 && store.recovering === null, "the recovery after the one running");
    expect(store.tasks.map((t) => t.id)).toEqual(["s-t1", "s-t2", "s-t3", "s-t4"]);
    expect(store.currentTask?.id).toBe("s-t4");
  });

  it.each([
    ["no turn was named meanwhile", null],
    ["the turn named is shown already", "s-t2"],
  ] as const)("is not fetched after our send is turned down when %s", async (_name, named) => {
    const { store } = await open_finished("history");
    await until(() => store.recovering === null, "the opening's sync");
    const asked = daemon.requests("GET /sessions/s/history").length;
    const post = held_send(turned_down);
    const sending = store.submit("Delete the build folder");
    await until(() => daemon.requests("POST /tasks").length === 1, "the POST");
    if (named) store.applySession(session("s", { status: "succeeded", activeTaskId: named }));
    post.answer();
    expect(await sending).toBe(false);
    expect(store.recovering).toBeNull();
    // A request the store makes after the answer: one it would have made with it is logged by now.
    await store.loadRequests();
    expect(daemon.requests("GET /sessions/s/history").length).toBe(asked);
    expect(store.tasks.map((t) => t.id)).toEqual(["s-t1", "s-t2"]);
    expect(store.error).not.toBe("");
  });

  it("begun while a recovery runs, is fetched once that recovery ends, not beside it", async () => {
    const { store, streams } = await open_running();
    const held = deferred<void>();
    let since = 0;
    const fourth = answer("s", [turn("s", 3, { rev: 8, eventId: 6 }), turn("s", 4, { status: "running", eventId: 1, rev: 9 })], { rev: 9 });
    daemon.on("GET /sessions/s/history", async () => {
      since += 1;
      if (since > 1) return { body: { ...fourth, session: { ...fourth.session, activeTaskId: "s-t4" } } };
      // The turn's end was asked for before the next turn began.
      await held.promise;
      return { body: answer("s", [turn("s", 3, { rev: 8, eventId: 6 })], { rev: 8 }) };
    });
    streams[0].send("status", { id: 6, status: "succeeded" });
    await until(() => since === 1, "the end-of-turn fetch");
    store.applySession(session("s", { status: "running", activeTaskId: "s-t4" }));
    await store.loadRequests();
    expect(since).toBe(1);
    held.resolve();
    await until(() => streams.some((s) => s.url.includes("/tasks/s-t4/")), "the new turn's stream");
    await until(() => store.recovering === null, "the recoveries");
    expect(since).toBe(2);
    expect(store.tasks.map((t) => t.id)).toEqual(["s-t1", "s-t2", "s-t3", "s-t4"]);
    expect(streams.at(-1)?.url).toBe(`${daemon.url}/tasks/s-t4/events?after=1`);
    expect(store.busy).toBe(true);
  });

  it.each([
    ["history", "holds it", 1],
    ["history", "was built before it", 2],
    ["detail", "holds it", 1],
    ["detail", "was built before it", 2],
  ] as const)(
    "begun while the opening syncs what it shows at once (%s), is left to that sync, whose answer %s: fetched %i time(s) in all and followed once",
    async (road, _answer, fetches) => {
      const { store, streams, route } = await open_finished(road);
      await store.writes;
      store.newChat();
      // The third turn begins while the reopening's own fetch is held.
      const held = deferred<void>();
      let asked = 0;
      daemon.on(route, async () => {
        asked += 1;
        if (asked > 1) return with_third(2);
        await held.promise;
        return fetches === 1 ? with_third(2) : { body: answer("s", [], { rev: 7, full: false }) };
      });
      const lists = daemon.requests("GET /sessions").length;
      const opening = store.open("s");
      await until(() => store.tasks.length === 2 && asked === 1, "the saved or cached turns shown, the opening's fetch asked");
      store.applySession(session("s", { status: "running", activeTaskId: "s-t3" }));
      expect(store.recovering).toBeNull();
      // A request the store makes after the event: one it would have made with it is logged by now.
      await store.loadRequests();
      expect(asked).toBe(1);
      held.resolve();
      await opening;
      await until(() => store.recovering === null && store.tasks.length === 3, "the new turn");
      await store.loadRequests();
      expect(store.tasks.map((t) => t.id)).toEqual(["s-t1", "s-t2", "s-t3"]);
      expect(streams.filter((s) => s.url.includes("/tasks/s-t3/")).map((s) => s.url)).toEqual([`${daemon.url}/tasks/s-t3/events?after=2`]);
      expect([asked, store.cursor, store.busy, store.sync]).toEqual([fetches, 2, true, ""]);
      // Only the recovery, when one was needed, reloads the list.
      expect(daemon.requests("GET /sessions").length - lists).toBe(fetches - 1);
    },
  );
});
