import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { QueryClient } from "@tanstack/react-query";
import type { ConversationStore } from "../conversations/store";
import type { Session } from "../conversations/types";
import { queue_query_key } from "../daemon/requests";
import type { EventStream } from "../daemon/event-stream";
import { loopback, open_stream, settle, type Loopback } from "../daemon/loopback";
import { list_handlers, open_events, selected_handlers } from "./global-events";
import { fetch_desktops } from "../sidebar/desktops";
import { daemon_actions } from "../sidebar/actions";
import { FakeDaemon } from "../conversations/fake-daemon";
import { fetch_sessions, sessions_query_key } from "./waiting";

const URL = "http://studio:7777";

describe("another computer's session events", () => {
  it("keep a record whose title is no text, without the title, and skip what has no id", () => {
    const client = new QueryClient();
    const key = sessions_query_key(URL);
    client.setQueryData<Session[]>(key, [{ id: "b", title: "B", updatedAt: "1" }]);
    const on = list_handlers(client, URL, "Studio");
    on.session!({ id: "a", title: { x: 1 }, waiting: "yes", updatedAt: "2" });
    on.session!(null);
    on.session!({ title: "no id" });
    expect(client.getQueryData(key)).toEqual([
      { id: "a", waiting: false, updatedAt: "2" },
      { id: "b", title: "B", updatedAt: "1" },
    ]);
  });
});

describe("another computer's list asked for before its session events", () => {
  const LIST = "http://list:7777";
  const key = sessions_query_key(LIST);
  const at = (t: number) => `2026-01-0${t}T00:00:00Z`;

  /** The list read again as a stream opening asks, its answer held until `release`. */
  function reread(client: QueryClient, answer: Session[]) {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const ask = async (base: string) => {
      expect(base).toBe(LIST);
      await held;
      return answer;
    };
    const done = client.fetchQuery({ queryKey: key, queryFn: () => fetch_sessions(client, LIST, ask), staleTime: 0 });
    return { release, done };
  }

  it("keeps what the events changed, added and removed meanwhile, and takes the rest of the answer", async () => {
    const client = new QueryClient();
    client.setQueryData<Session[]>(key, [
      { id: "waits", waiting: false, updatedAt: at(3) },
      { id: "renamed", title: "Old", updatedAt: at(2) },
      { id: "deleted", updatedAt: at(1) },
    ]);
    const on = list_handlers(client, LIST, "Studio");
    // Built before the events: nothing waits, and the deleted one is still there.
    const list = reread(client, [
      { id: "waits", waiting: false, updatedAt: at(3) },
      { id: "renamed", title: "New", updatedAt: at(2) },
      { id: "deleted", updatedAt: at(1) },
    ]);
    on.session!({ id: "waits", waiting: true, updatedAt: at(5) });
    on.session!({ id: "added", title: "Started there", updatedAt: at(4) });
    on["session.deleted"]!({ id: "deleted" });
    list.release();
    await list.done;
    expect(client.getQueryData(key)).toEqual([
      { id: "waits", waiting: true, updatedAt: at(5) },
      { id: "added", title: "Started there", updatedAt: at(4) },
      { id: "renamed", title: "New", updatedAt: at(2) },
    ]);
  });

  it("stands as it came when no event changed the list meanwhile", async () => {
    const client = new QueryClient();
    client.setQueryData<Session[]>(key, [{ id: "a", waiting: true, updatedAt: at(2) }]);
    // Another computer's event changes nothing here.
    list_handlers(client, "http://other:7777", "Other").session!({ id: "a", waiting: true, updatedAt: at(3) });
    const answer = [{ id: "b", updatedAt: at(1) }, { id: "a", waiting: false, updatedAt: at(2) }];
    const list = reread(client, answer);
    list_handlers(client, "http://other:7777", "Other").session!({ id: "a", waiting: true, updatedAt: at(4) });
    list.release();
    await list.done;
    expect(client.getQueryData(key)).toEqual(answer);
  });
});

describe("a delete of another computer's conversation while its list is on its way", () => {
  let daemon: FakeDaemon;
  beforeEach(async () => {
    daemon = await new FakeDaemon().start();
  });
  afterEach(() => daemon.close());

  /** The computer's list asked for now and built as it stands, its answer held until `release`. */
  function list_on_its_way(client: QueryClient, answer: Session[]) {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const ask = async () => {
      await held;
      return answer;
    };
    const done = client.fetchQuery({ queryKey: sessions_query_key(daemon.url), queryFn: () => fetch_sessions(client, daemon.url, ask), staleTime: 0 });
    return { release, done };
  }

  it.each([
    // Built before the delete, the list still holds the conversation: it stays deleted.
    ["answered", { status: 204 }, ["kept"]],
    // A delete that failed changed nothing: the list's word on the conversation (a rename) is taken.
    ["turned down", { status: 500, body: { error: "busy" } }, ["deleted:Renamed", "kept"]],
  ] as const)("%s by the daemon, the list then answering", async (_name, reply, expected) => {
    const client = new QueryClient();
    const key = sessions_query_key(daemon.url);
    client.setQueryData<Session[]>(key, [
      { id: "deleted", title: "Old", updatedAt: "2026-01-02T00:00:00Z" },
      { id: "kept", updatedAt: "2026-01-01T00:00:00Z" },
    ]);
    daemon.on("DELETE /sessions/deleted", reply);
    const list = list_on_its_way(client, [
      { id: "deleted", title: "Renamed", updatedAt: "2026-01-02T00:00:00Z" },
      { id: "kept", updatedAt: "2026-01-01T00:00:00Z" },
    ]);
    await daemon_actions(client, daemon.url).remove("deleted");
    expect(daemon.requests("DELETE /sessions/deleted")).toHaveLength(1);
    list.release();
    await list.done;
    expect(client.getQueryData<Session[]>(key)?.map((s) => (s.title ? `${s.id}:${s.title}` : s.id))).toEqual(expected);
  });
});

describe("the selected computer's events", () => {
  // Only what the handlers call is needed of the store.
  const store = () => {
    const seen: { sessions: Session[]; queues: unknown[] } = { sessions: [], queues: [] };
    const fake = { applySession: (s: Session) => seen.sessions.push(s), applyQueue: (q: unknown) => seen.queues.push(q) };
    return { seen, store: fake as unknown as ConversationStore };
  };

  it("hand the store a session read field by field", () => {
    const { seen, store: s } = store();
    const on = selected_handlers(s, new QueryClient(), URL);
    on.session!({ id: "odd", title: { x: 1 }, waiting: true });
    on.session!({ id: 4 });
    expect(seen.sessions).toEqual([{ id: "odd", waiting: true }]);
  });

  it("read a queue whose queued is no list as an empty one", () => {
    const { seen, store: s } = store();
    const client = new QueryClient();
    selected_handlers(s, client, URL).queue!({ running: [], queued: "abc" });
    expect(client.getQueryData(queue_query_key(URL))).toEqual({ running: [], queued: [] });
    expect(seen.queues).toEqual([{ running: [], queued: [] }]);
  });
});

describe("a desktops list asked for before a desktop event", () => {
  const desktop = (state: string) => ({ desktops: [{ sessionId: "s1", state }] });
  // Answers the n-th asking with answers[n], each only when the test lets it go.
  const asking = (answers: unknown[]) => {
    const held: Array<() => void> = [];
    let n = 0;
    const ask = (base: string) => {
      expect(base).toBe(URL);
      const answer = answers[n++];
      return new Promise<unknown>((ok) => held.push(() => ok(answer)));
    };
    // Lets the oldest held asking answer; fails when nothing has been asked within a few turns.
    const release = async () => {
      for (let turns = 0; held.length === 0; turns++) {
        if (turns === 50) throw new Error(`nothing asked after ${n} askings`);
        await Promise.resolve();
      }
      held.shift()!();
    };
    return { ask, release, asked: () => n };
  };

  it("is asked again when the event came while it was on its way, so the older answer never lands", async () => {
    const on = selected_handlers({} as ConversationStore, new QueryClient(), URL, true);
    const { ask, release, asked } = asking([desktop("running"), desktop("asleep")]);
    const list = fetch_desktops(URL, ask);
    on.desktop!({ sessionId: "s1", state: "asleep" });
    await release();
    await release();
    expect((await list).desktops).toEqual([{ sessionId: "s1", state: "asleep" }]);
    expect(asked()).toBe(2);
  });

  it("stands when no event of its computer came meanwhile, and after three askings at most", async () => {
    const other = selected_handlers({} as ConversationStore, new QueryClient(), "http://other:7777", true);
    const quiet = asking([desktop("running")]);
    const first = fetch_desktops(URL, quiet.ask);
    other.desktop!({ sessionId: "s9", state: "asleep" });
    await quiet.release();
    expect((await first).desktops[0].state).toBe("running");
    expect(quiet.asked()).toBe(1);

    const on = selected_handlers({} as ConversationStore, new QueryClient(), URL, true);
    const busy = asking([desktop("running"), desktop("waking"), desktop("asleep")]);
    const last = fetch_desktops(URL, busy.ask);
    for (let i = 0; i < 3; i++) {
      on.desktop!({ sessionId: "s1", state: "running" });
      await busy.release();
    }
    expect((await last).desktops[0].state).toBe("asleep");
    expect(busy.asked()).toBe(3);
  });
});

describe("a computer's events whose ids go back", () => {
  let server: Loopback;
  let streams: EventStream[] = [];
  afterEach(async () => {
    for (const s of streams) s.close();
    streams = [];
    await server?.close();
  });

  type Sent = [type: string, id: number | string];
  const frame = ([type, id]: Sent) => `id: ${id}\nevent: ${type}\ndata: ${JSON.stringify({ n: id })}\n\n`;
  const seen_of = (events: Sent[]) => events.map(([type, id]) => `${type} ${id}`);

  /** The events a daemon sends on each connection, in turn; a connection past the last stays open and quiet. */
  async function daemon(connections: string[][]) {
    server = await loopback((held, i) => {
      open_stream(held);
      if (i < connections.length) held.res.write(connections[i].join(""));
      if (i < connections.length - 1) held.res.end();
    });
  }

  function follow() {
    const seen: string[] = [];
    const failures: string[] = [];
    const record = (type: string) => (d: unknown) => seen.push(d === null ? type : `${type} ${(d as { n: unknown }).n}`);
    const handlers = { session: record("session"), queue: record("queue"), task: record("task"), reset: record("reset") };
    streams.push(open_events(server.url, handlers, (type) => failures.push(type)));
    return { seen, failures };
  }

  const S = "session";
  it.each([
    { label: "ids going back", events: [[S, 5], [S, 6], [S, 2]] as Sent[], resets: [2] },
    { label: "ids going back twice", events: [[S, 5], [S, 6], [S, 2], [S, 3], [S, 1]] as Sent[], resets: [2, 4] },
    { label: "ids going back across types", events: [[S, 5], ["queue", 6], ["task", 2]] as Sent[], resets: [2] },
    { label: "ids that only rise", events: [[S, 1], [S, 2], ["task", 3], [S, 10]] as Sent[], resets: [] },
    { label: "an id repeated", events: [[S, 5], ["queue", 5]] as Sent[], resets: [] },
    { label: "an id that is no number in between", events: [[S, 5], [S, "x"], [S, 2]] as Sent[], resets: [2] },
    { label: "an id that is no number, then rising ones", events: [[S, 5], [S, "x"], [S, 6]] as Sent[], resets: [] },
  ])("events with $label are all handled, with a reset just before each one whose id goes back", async ({ events, resets }) => {
    await daemon([events.map(frame)]);
    const { seen, failures } = follow();
    const expected = seen_of(events).flatMap((e, i) => (resets.includes(i) ? ["reset", e] : [e]));
    await settle(() => seen.includes(expected.at(-1)!), "the last event");
    expect(seen).toEqual(expected);
    expect(failures).toEqual([]);
  });

  it("is not doubled when the daemon sends its own reset with the lower id", async () => {
    await daemon([[frame([S, 5]), frame([S, 6]), frame(["reset", 1]), frame([S, 2])]]);
    const { seen } = follow();
    await settle(() => seen.includes("session 2"), "the last event");
    expect(seen).toEqual(["session 5", "session 6", "reset 1", "session 2"]);
  });

  it("counts as a restart when the stream comes back from a daemon that counts from the start", async () => {
    await daemon([["retry: 250\n\n", frame([S, 5]), frame([S, 6])], [frame([S, 1]), frame([S, 2])]]);
    const { seen } = follow();
    await settle(() => seen.includes("session 2"), "the events after the reconnect");
    expect(seen).toEqual(["session 5", "session 6", "reset", "session 1", "session 2"]);
    expect(server.seen.map((held) => held.query.get("after"))).toEqual([null, "6"]);
  });

  it("is not taken for a restart when the stream comes back and resumes after the last id", async () => {
    await daemon([["retry: 250\n\n", frame([S, 5]), frame([S, 6])], [frame([S, 7])]]);
    const { seen } = follow();
    await settle(() => seen.includes("session 7"), "the events after the reconnect");
    expect(seen).toEqual(["session 5", "session 6", "session 7"]);
  });
});

describe("the selected computer's stream opening", () => {
  it("reads the conversation list and the queue again", async () => {
    let relists = 0;
    const store = { relist: async () => void relists++ } as unknown as ConversationStore;
    const client = new QueryClient();
    client.setQueryData(queue_query_key(URL), { running: [], queued: [] });
    selected_handlers(store, client, URL).open!(null);
    expect(relists).toBe(1);
    expect(client.getQueryState(queue_query_key(URL))?.isInvalidated).toBe(true);
  });
});
