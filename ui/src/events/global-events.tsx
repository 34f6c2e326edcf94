import { useEffect } from "react";
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { EventStream, type StreamEvent } from "../daemon/event-stream";
import { stream_options } from "../daemon/client";
import { has_feature, health_query_key, useHealth } from "../daemon/health";
import { log } from "../bridge/app-log";
import type { ConversationStore } from "../conversations/store";
import type { CollabRequest, Session, Task } from "../conversations/types";
import { newest_first } from "../conversations/list-changes";
import type { Machine } from "../stores/app-state";
import { base_url, needs_pairing } from "../pairing/addresses";
import { session_event_seen, sessions_query_key } from "./waiting";
import { desktop_event_seen, desktops_query_key } from "../sidebar/desktops";
import { merge_desktop, type Desktops } from "../sidebar/rows";
import { read_settings_view } from "../agent-settings/settings-view";
import { read_session } from "../daemon/session-record";
import { queue_query_key, read_queue } from "../daemon/requests";


type Handler = (data: unknown) => void;

/**
 * Opens "/events" on a computer with a listener per event type; data that is not JSON is logged.
 * Event ids that go backwards tell of a daemon that started again and counts from the start: what
 * it held before may be gone, so that counts as its "reset", whether or not it sends one.
 */
export function open_events(baseUrl: string, handlers: Record<string, Handler>, failed: (type: string, error: unknown) => void): EventStream {
  const stream = new EventStream(`${baseUrl}/events`, { ...stream_options(baseUrl), resumeParam: "after" });
  let last: number | null = null;
  const restarted = (event: StreamEvent): boolean => {
    const id = event.lastEventId.trim() === "" ? Number.NaN : Number(event.lastEventId);
    if (!Number.isSafeInteger(id)) return false;
    const back = last !== null && id < last;
    last = id;
    return back;
  };
  for (const [type, handle] of Object.entries(handlers)) {
    if (type === "open") continue;
    stream.addEventListener(type, (event: StreamEvent) => {
      if (restarted(event) && type !== "reset") {
        log(`${baseUrl}: event ids went back to ${event.lastEventId}; the daemon started again`, "info");
        handlers.reset?.(null);
      }
      let data: unknown;
      try {
        data = JSON.parse(event.data);
      } catch (error) {
        failed(type, error);
        return;
      }
      handle(data);
    });
  }
  stream.onopen = () => handlers.open?.(null);
  return stream;
}

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));
const is_record = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The selected computer's events feed its conversation store and its queue and settings queries. */
export function selected_handlers(store: ConversationStore, client: QueryClient, baseUrl: string, desktops = false): Record<string, Handler> {
  const reread = () => {
    void client.invalidateQueries({ queryKey: queue_query_key(baseUrl) });
    if (desktops) void client.invalidateQueries({ queryKey: desktops_query_key(baseUrl) });
  };
  const desktop_part = (part: "memory" | "disk") => (d: unknown) => {
    if (desktops) client.setQueryData<Desktops>(desktops_query_key(baseUrl), (old) => (old ? { ...old, [part]: d } : old));
  };
  return {
    // Whatever happened while the stream was away (a restart of the daemon among it) is in the list.
    open: () => {
      reread();
      void store.relist();
    },
    session: (d) => {
      const session = read_session(d);
      if (session) store.applySession(session);
      else log("global event session decode failed: not a conversation", "error");
    },
    "session.deleted": (d) => is_record(d) && typeof d.id === "string" && store.removeSession(d.id),
    queue: (d) => {
      if (!is_record(d)) return;
      const queue = read_queue(d);
      client.setQueryData(queue_query_key(baseUrl), queue);
      store.applyQueue(queue);
    },
    task: (d) => is_record(d) && store.applyTask(d as Task),
    collab: (d) => is_record(d) && store.applyRequest(d as CollabRequest),
    settings: (d) => {
      client.setQueryData(["settings", baseUrl], read_settings_view(d, (text) => log(text, "error")));
      void client.invalidateQueries({ queryKey: health_query_key(baseUrl) });
    },
    desktop: (d) => {
      if (!desktops) return;
      desktop_event_seen(baseUrl);
      client.setQueryData<Desktops | undefined>(desktops_query_key(baseUrl), (old) => merge_desktop(old, d));
    },
    memory: desktop_part("memory"),
    disk: desktop_part("disk"),
    reset: () => {
      log("global events reset; refreshing", "info");
      store.restarted();
      void store.refresh();
      reread();
    },
  };
}

/** Another computer's events keep its conversation list current. */
export function list_handlers(client: QueryClient, baseUrl: string, name: string): Record<string, Handler> {
  const key = sessions_query_key(baseUrl);
  const reread = () => void client.invalidateQueries({ queryKey: key });
  return {
    open: reread,
    reset: reread,
    session: (d) => {
      const record = read_session(d);
      if (!record) {
        log(`${name}: session event decode failed: not a conversation`, "error");
        return;
      }
      session_event_seen(baseUrl, record.id);
      client.setQueryData<Session[]>(key, (list = []) => merge_session(list, record));
    },
    "session.deleted": (d) => {
      if (!is_record(d) || typeof d.id !== "string") return;
      session_event_seen(baseUrl, d.id);
      client.setQueryData<Session[]>(key, (list = []) => list.filter((s) => s.id !== d.id));
    },
  };
}

/** The list with `record` in place of its namesake (or added), archived ones removed, newest first. */
export function merge_session(list: readonly Session[], record: Session): Session[] {
  const rest = list.filter((s) => s.id !== record.id);
  const next = record.archived ? rest : [...rest, record];
  return newest_first(next);
}

/** One "/events" stream of a computer while it qualifies; torn down when it stops qualifying. */
function useComputerEvents(machine: Machine, selected: boolean, store: ConversationStore) {
  const client = useQueryClient();
  const health = useHealth(machine);
  const url = base_url(machine);
  const events = has_feature(health.data, "events");
  const desktops = has_feature(health.data, "sessionDesktops");
  const qualifies = url !== "" && !needs_pairing(machine) && events;
  useEffect(() => {
    if (!qualifies) return;
    const handlers = selected ? selected_handlers(store, client, url, desktops) : list_handlers(client, url, machine.name);
    const failed = (type: string, error: unknown) =>
      log(selected ? `global event ${type} decode failed: ${message_of(error)}` : `${machine.name}: ${type} event decode failed: ${message_of(error)}`, "error");
    // A stream that opens again proves the computer is back: its Health follows at once rather
    // than at the next poll, so it is not shown offline, its list folded, meanwhile.
    let opened = false;
    const reopened = () => {
      handlers.open?.(null);
      if (opened) void client.invalidateQueries({ queryKey: health_query_key(url) });
      opened = true;
    };
    const stream = open_events(url, { ...handlers, open: reopened }, failed);
    return () => stream.close();
  }, [qualifies, selected, url, store, client, desktops]);
}

function ComputerEvents({ machine, selected, store }: { machine: Machine; selected: boolean; store: ConversationStore }) {
  useComputerEvents(machine, selected, store);
  return null;
}

/** Exactly one "/events" stream per eligible computer: global events for the selected one. */
export function GlobalEvents({ machines, selectedId, store }: { machines: readonly Machine[]; selectedId: string | null; store: ConversationStore }) {
  return (
    <>
      {machines.map((m) => (
        <ComputerEvents key={m.id} machine={m} selected={m.id === selectedId} store={store} />
      ))}
    </>
  );
}
