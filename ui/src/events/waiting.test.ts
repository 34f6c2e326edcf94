import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createElement } from "react";
import { renderToString } from "react-dom/server";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { changes_kept, forget_unfollowed, list_shown, other_computers, session_event_seen, sessions_query_key, useOtherSessionLists, waiting_list, type ListRead } from "./waiting";
import { ApiError } from "../daemon/errors";
import { list_handlers } from "./global-events";
import { FakeDaemon, until } from "../conversations/fake-daemon";
import { MemoryHistoryBridge } from "../history/bridge";
import type { Session } from "../conversations/types";
import type { Machine } from "../stores/app-state";

describe("waiting_list", () => {
  it("keeps waiting, unarchived conversations of every source, oldest first", () => {
    const list = waiting_list([
      {
        machineId: "a",
        sessions: [
          { id: "1", waiting: true, updatedAt: "2026-01-01T10:00:00Z" },
          { id: "2", waiting: false, updatedAt: "2026-01-01T08:00:00Z" },
          { id: "3", waiting: true, archived: true, updatedAt: "2026-01-01T07:00:00Z" },
        ],
      },
      {
        machineId: "b",
        sessions: [
          { id: "4", waiting: true, updatedAt: "2026-01-01T09:00:00Z" },
          { id: "5", waiting: true },
        ],
      },
    ]);
    expect(list.map((e) => `${e.machineId}/${e.session.id}`)).toEqual(["b/5", "b/4", "a/1"]);
  });

  it("follows only paired computers other than the selected one", () => {
    const machine = (id: string, extra: Partial<Machine> = {}): Machine =>
      ({ id, name: id, addresses: [{ id: `${id}-a`, url: `http://${id}:1`, needsPairing: false }], route: `${id}-a`, ...extra }) as unknown as Machine;
    const machines = [machine("sel"), machine("ok"), machine("pair", { addresses: [{ id: "p", url: "http://p:1", needsPairing: true }], route: "p" } as Partial<Machine>)];
    expect(other_computers(machines, "sel").map((m) => m.id)).toEqual(["ok"]);
  });

  it("keeps what events changed only at the addresses of computers paired now", () => {
    const at = (id: string, needsPairing = false) => ({ id, name: id, addresses: [{ id: `${id}-a`, url: `http://${id}:1`, needsPairing }], route: `${id}-a` }) as unknown as Machine;
    for (const host of ["kept", "removed", "unpaired"]) session_event_seen(`http://${host}:1`, "s");
    forget_unfollowed([at("kept"), at("unpaired", true)]);
    expect(changes_kept()).toEqual(["http://kept:1"]);
    forget_unfollowed([]);
    expect(changes_kept()).toEqual([]);
  });
});

describe("another computer's list query", () => {
  let daemon: FakeDaemon;
  beforeEach(async () => {
    daemon = await new FakeDaemon().start();
  });
  afterEach(() => daemon.close());

  it("keeps what that computer's events changed while its list was on its way", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    // Built before the conversation started to wait.
    daemon.on("GET /sessions", async () => {
      await held;
      return { body: { sessions: [{ id: "a", waiting: false, updatedAt: "2026-01-01T00:00:00Z" }, { id: "b", updatedAt: "2025-01-01T00:00:00Z" }] } };
    });
    const client = new QueryClient();
    const studio = { id: "studio", name: "Studio", addresses: [{ id: "s-a", url: daemon.url, needsPairing: false }], route: "s-a" } as unknown as Machine;
    // The query as the sidebar's lists set it up; a render on the server asks nothing by itself.
    const Lists = () => (useOtherSessionLists([studio], "selected", new MemoryHistoryBridge()), null);
    renderToString(createElement(QueryClientProvider, { client }, createElement(Lists)));
    const key = sessions_query_key(daemon.url);
    const query = client.getQueryCache().find<Session[]>({ queryKey: key, exact: true });
    expect(query).toBeDefined();
    const done = query!.fetch();
    await until(() => daemon.requests("GET /sessions").length === 1, "the list request");
    list_handlers(client, daemon.url, "Studio").session!({ id: "a", waiting: true, updatedAt: "2026-01-02T00:00:00Z" });
    release();
    await done;
    expect(client.getQueryData<Session[]>(key)).toEqual([
      { id: "a", waiting: true, updatedAt: "2026-01-02T00:00:00Z" },
      { id: "b", updatedAt: "2025-01-01T00:00:00Z" },
    ]);
  });
});

describe("list_shown", () => {
  const listed: Session[] = [{ id: "a", waiting: true, updatedAt: "2026-01-02T00:00:00Z" }];
  const copies: Session[] = [
    { id: "a", waiting: false, updatedAt: "2026-01-01T00:00:00Z" },
    { id: "c", waiting: true, updatedAt: "2026-01-03T00:00:00Z" },
  ];
  const no_answer = new TypeError("Failed to fetch");
  it.each([
    ["a list read", { data: listed, isError: false, error: null }, copies, ["a"]],
    ["a list on its way", { isError: false, error: null }, copies, undefined],
    ["no answer, nothing listed", { isError: true, error: no_answer }, copies, ["c", "a"]],
    ["no answer after a list: what it listed keeps its entry", { data: listed, isError: true, error: no_answer }, copies, ["c", "a"]],
    ["no answer, copies still being read", { data: listed, isError: true, error: no_answer }, undefined, ["a"]],
    ["an answer of its own that is an error", { isError: true, error: new ApiError("boom", 500) }, copies, []],
  ] as const)("%s", (_what, read, saved, ids) => {
    const shown = list_shown(read as ListRead, saved as Session[] | undefined);
    expect(shown?.map((s) => s.id)).toEqual(ids);
    if ((read as ListRead).data && shown) expect(shown.find((s) => s.id === "a")?.waiting).toBe(true);
  });
});
