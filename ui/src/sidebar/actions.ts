import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { toast } from "../components/toaster";
import type { ConversationStore } from "../conversations/store";
import type { Session } from "../conversations/types";
import { delete_session, patch_session } from "../daemon/requests";
import { session_event_seen, sessions_query_key } from "../events/waiting";
import { failure_text } from "../daemon/errors";
import { useConversationStore } from "../conversations/context";

export type SessionChange = Partial<Pick<Session, "title" | "pinned" | "archived">>;

/** What the sidebar can do to a conversation of one computer. */
export interface ConversationActions {
  change(id: string, changes: SessionChange): Promise<void>;
  remove(id: string): Promise<void>;
}

const NOTHING_CHANGED = "Nothing was changed.";

/** The selected computer's conversations change through its store, which shows its own failures. */
export function store_actions(store: ConversationStore): ConversationActions {
  return {
    change: (id, changes) => store.patchSession(id, changes),
    remove: (id) => store.deleteSession(id),
  };
}

/**
 * Another computer's conversations change on its daemon directly. A failure is a notice and leaves
 * the list alone; a delete leaves the list at once, other changes come back through its events.
 */
export function daemon_actions(client: QueryClient, baseUrl: string, name = ""): ConversationActions {
  return {
    async change(id, changes) {
      try {
        await patch_session(baseUrl, id, changes);
      } catch (error) {
        toast.error(failure_text(error, name, NOTHING_CHANGED));
      }
    },
    async remove(id) {
      try {
        await delete_session(baseUrl, id);
        // A list of that computer on its way may have been built before the delete, and its
        // "session.deleted" event may never come (a computer without events): marked as an event
        // marks it, the delete is not undone by that list.
        session_event_seen(baseUrl, id);
        client.setQueryData<Session[]>(sessions_query_key(baseUrl), (list = []) => list.filter((s) => s.id !== id));
      } catch (error) {
        toast.error(failure_text(error, name, NOTHING_CHANGED));
      }
    },
  };
}

export function useConversationActions(selected: boolean, baseUrl: string, name: string): ConversationActions {
  const store = useConversationStore();
  const client = useQueryClient();
  return selected ? store_actions(store) : daemon_actions(client, baseUrl, name);
}
