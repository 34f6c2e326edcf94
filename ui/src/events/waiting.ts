import { useEffect } from "react";
import { useQueries, useQueryClient, type QueryClient } from "@tanstack/react-query";
import type { Session } from "../conversations/types";
import type { HistoryBridge } from "../history/bridge";
import { ListChanges } from "../conversations/list-changes";
import type { Machine } from "../stores/app-state";
import { base_url, needs_pairing } from "../pairing/addresses";
import { list_sessions } from "../daemon/requests";
import { health_silent } from "../daemon/health";
import { beside_copies } from "../conversations/store";
import { history_key } from "../pairing/tokens";
import { useConversation } from "../conversations/context";
import { useAppStore } from "../frame/context";
import { useStore } from "../stores/store";

/** A conversation that waits for the user, and the computer it is on. */
export interface WaitingEntry {
  machineId: string;
  session: Session;
}

/** One source of conversations: the bound store's list, or another computer's "sessions" query. */
export interface SessionSource {
  machineId: string;
  sessions: readonly Session[];
}

/** Every waiting, unarchived conversation of all sources, the one waiting longest first. */
export function waiting_list(sources: readonly SessionSource[]): WaitingEntry[] {
  const entries: WaitingEntry[] = [];
  for (const source of sources) {
    for (const session of source.sessions) {
      if (session.waiting === true && !session.archived) entries.push({ machineId: source.machineId, session });
    }
  }
  // A stable sort keeps the source order among equal times.
  return entries.sort((a, b) => {
    const x = a.session.updatedAt ?? "";
    const y = b.session.updatedAt ?? "";
    return x < y ? -1 : x > y ? 1 : 0;
  });
}

export function sessions_query_key(baseUrl: string) {
  return ["sessions", baseUrl] as const;
}

/** What the events of each other computer, by base URL, changed in its list. */
const changes = new Map<string, ListChanges>();

function changes_of(baseUrl: string): ListChanges {
  let seen = changes.get(baseUrl);
  if (!seen) changes.set(baseUrl, (seen = new ListChanges()));
  return seen;
}

/**
 * What events changed is kept only at the addresses of computers whose lists can be followed: a
 * removed computer's, or one's that needs pairing (it starts over once paired again), would
 * otherwise stay for the page's life.
 */
export function forget_unfollowed(machines: readonly Machine[]): void {
  const kept = new Set(followed_addresses(machines));
  for (const url of [...changes.keys()]) if (!kept.has(url)) changes.delete(url);
}

function followed_addresses(machines: readonly Machine[]): string[] {
  return machines
    .filter((m) => !needs_pairing(m))
    .map(base_url)
    .filter((u) => u !== "");
}

/** The addresses whose events' changes are kept. */
export function changes_kept(): string[] {
  return [...changes.keys()];
}

/** An event of another computer changed, added or removed one of its conversations. */
export function session_event_seen(baseUrl: string, id: string): void {
  changes_of(baseUrl).touch(id);
}

/**
 * Another computer's conversations, merged over its list as it stands when the answer comes: what
 * its events changed while the list was on its way stays (see `ListChanges`).
 */
export async function fetch_sessions(client: QueryClient, baseUrl: string, ask: (baseUrl: string) => Promise<Session[]> = list_sessions): Promise<Session[]> {
  const seen = changes_of(baseUrl);
  const mark = seen.mark();
  const answer = await ask(baseUrl);
  return seen.merge(client.getQueryData<Session[]>(sessions_query_key(baseUrl)) ?? [], answer, mark);
}

export function copies_query_key(key: string) {
  return ["saved-copies", key] as const;
}

/** What a read of a computer's list left: the conversations it gave, and whether it failed. */
export interface ListRead {
  data?: Session[];
  isError: boolean;
  error: unknown;
}

/** Whether that computer's list could not be read for want of an answer: its saved copies then stand in. */
export const list_unanswered = (read: ListRead): boolean => read.isError && health_silent(read.error);

/**
 * The conversations shown for a computer that is not bound: what it listed, and while its list
 * cannot be read, what this device saved of it beside that, as the store shows a computer it binds
 * while unreachable. Its own answer replaces them. None while neither has come.
 */
export function list_shown(read: ListRead, copies: readonly Session[] | undefined): Session[] | undefined {
  if (!list_unanswered(read)) return read.data ?? (read.isError ? [] : undefined);
  if (copies === undefined) return read.data;
  return beside_copies(read.data ?? [], copies);
}

/** The saved conversations of a computer, read while `wanted`; a failed read counts as none. */
export function copies_query(history: HistoryBridge, machine: Machine, wanted: boolean) {
  const key = history_key(machine);
  return {
    queryKey: copies_query_key(key),
    queryFn: () => history.list(key).catch((): Session[] => []),
    enabled: wanted,
    // Read again each time the list fails: the copies change while the computer is bound.
    staleTime: 0,
    retry: false,
  };
}

/** Computers other than the selected one whose conversation lists are followed. */
export function other_computers(machines: readonly Machine[], selectedId: string | null): Machine[] {
  return machines.filter((m) => m.id !== selectedId && !needs_pairing(m) && base_url(m) !== "");
}

/**
 * The conversation lists of the other paired computers: never stale, not retried, and replaced by
 * their event streams once those run; beside them, while a list cannot be read, its saved copies.
 */
export function useOtherSessionLists(machines: readonly Machine[], selectedId: string | null, history: HistoryBridge): SessionSource[] {
  const client = useQueryClient();
  const others = other_computers(machines, selectedId);
  const results = useQueries({
    queries: others.map((m) => ({
      queryKey: sessions_query_key(base_url(m)),
      queryFn: () => fetch_sessions(client, base_url(m)),
      staleTime: Infinity,
      retry: false,
    })),
  });
  const copies = useQueries({
    queries: others.map((m, i) => copies_query(history, m, !!results[i] && list_unanswered(results[i]))),
  });
  return others.map((m, i) => ({ machineId: m.id, sessions: (results[i] && list_shown(results[i], copies[i]?.data)) ?? [] }));
}

/** The sources of `waiting_list`: the bound store's conversations, then the other computers' lists. */
export function useSessionSources(): SessionSource[] {
  const machines = useStore(useAppStore(), (s) => s.machines);
  const selected = useStore(useAppStore(), (s) => s.activeMachineId);
  const boundTo = useConversation((c) => (c.ready ? c.machineId : ""));
  const sessions = useConversation((c) => c.sessions);
  const others = useOtherSessionLists(machines, boundTo || selected, useAppStore().services.history);
  return boundTo ? [{ machineId: boundTo, sessions }, ...others] : others;
}

/**
 * While the store is bound to a computer, that computer's "sessions" query is not written by any
 * stream, so it is kept equal to the store's list: when another computer is selected, the list it
 * then shows (and compares for notifications) is the current one, not the one from before. A list
 * the daemon gave stays when the computer stops answering: it is what that computer last said.
 *
 * Lists kept under an address that no computer uses any more are dropped: after a switch of
 * address and back, the older list would otherwise be compared at once with what was seen
 * meanwhile through the other address, and tell again of what has long been answered or done.
 */
export function useBoundListHandover(): void {
  const client = useQueryClient();
  const machines = useStore(useAppStore(), (s) => s.machines);
  const boundTo = useConversation((c) => (c.ready ? c.machineId : ""));
  const listed = useConversation((c) => c.listed);
  const sessions = useConversation((c) => c.sessions);
  const machine = machines.find((m) => m.id === boundTo);
  const url = machine ? base_url(machine) : "";
  useEffect(() => {
    if (!url) return;
    const key = sessions_query_key(url);
    // Bound from saved copies, the computer has not answered: what it listed last stays its list
    // (the store shows it beside the copies), to be replaced by its own answer.
    if (listed) client.setQueryData<Session[]>(key, sessions.map(({ messages: _messages, ...s }) => s));
  }, [client, url, listed, sessions]);

  const used = machines.map(base_url).filter((u) => u !== "").sort().join("\n");
  useEffect(() => {
    const kept = new Set(used.split("\n"));
    for (const query of client.getQueryCache().findAll({ queryKey: ["sessions"] })) {
      const [, at] = query.queryKey;
      if (typeof at === "string" && !kept.has(at)) client.removeQueries({ queryKey: query.queryKey, exact: true });
    }
  }, [client, used]);

  const followed = followed_addresses(machines).sort().join("\n");
  useEffect(() => forget_unfollowed(machines), [followed]);
}

export function useWaitingList(): WaitingEntry[] {
  return waiting_list(useSessionSources());
}
