import { describe, expect, it } from "vitest";
import { QueryClient } from "@tanstack/react-query";
import type { ConversationStore } from "../conversations/store";
import type { Session } from "../conversations/types";
import { queue_query_key } from "../daemon/requests";
import { list_handlers, selected_handlers } from "./global-events";
import { sessions_query_key } from "./waiting";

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
