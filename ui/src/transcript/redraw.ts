import type { ConversationStore } from "../conversations/store";
import type { Session } from "../conversations/types";
import type { TranscriptItem } from "./turn-list";

// Which items must be drawn again after a change of the store. A reply streams as one change per
// token, and a long conversation holds thousands of items: every item that is drawn again without
// need costs a frame, so each one is compared by the records and the context fields it shows.

/** What an item reads besides itself. */
export interface ItemContext {
  store: ConversationStore;
  sessions: readonly Session[];
  requests: ConversationStore["requests"];
  sessionId: string | null;
  runner?: string;
  handle?: string;
  model?: string;
  baseUrl: string;
  cancelling: boolean;
  /** Only the last footer offers "Retry", so only it follows whether the store can send. */
  canSend: boolean;
  stepsOpen: boolean;
  lastFooter: boolean;
  onLookAtScreen?: () => void;
}

type Key = keyof ItemContext;

const USES: Record<TranscriptItem["type"], readonly Key[]> = {
  user: ["store", "sessions", "sessionId", "baseUrl"],
  assistant: ["runner", "handle", "model", "baseUrl"],
  steps: ["sessions", "baseUrl"],
  group: ["sessions", "baseUrl", "stepsOpen"],
  question: ["store", "onLookAtScreen"],
  queued: ["store", "cancelling"],
  working: ["sessions", "cancelling"],
  footer: ["store", "lastFooter", "canSend"],
};

/** The context fields an item's view reads; the others may change without redrawing it. */
export function context_keys(item: TranscriptItem): readonly Key[] {
  // A collaboration message names its requests; a plain bubble does not read them.
  if (item.type === "user" && item.task?.origin?.kind === "collab") return [...USES.user, "requests"];
  return USES[item.type];
}

/** Whether an item shows the same records: items are rebuilt on every change, their records are not. */
export function same_item(a: TranscriptItem, b: TranscriptItem): boolean {
  if (a === b) return true;
  if (a.type !== b.type || a.id !== b.id || a.task !== b.task) return false;
  switch (a.type) {
    case "user":
    case "assistant":
      return a.message === (b as typeof a).message;
    case "steps":
    case "group": {
      const other = (b as typeof a).activities;
      return a.activities.length === other.length && a.activities.every((x, i) => x === other[i]);
    }
    case "question":
      return a.question === (b as typeof a).question;
    case "working": {
      const w = b as typeof a;
      return a.latest === w.latest && a.questionPending === w.questionPending;
    }
    default:
      return true;
  }
}

/** Whether an item would be drawn the same under the next context. */
export function same_view(item: TranscriptItem, c: ItemContext, nextItem: TranscriptItem, next: ItemContext): boolean {
  return same_item(item, nextItem) && context_keys(nextItem).every((k) => c[k] === next[k]);
}

/** A context field as one item sees it: only the last footer offers "Retry", so only it follows whether the store can send. */
function field_of<K extends Key>(c: ItemContext, item: TranscriptItem, lastFooterId: string | undefined, k: K): ItemContext[K] {
  if (k === "lastFooter") return (item.id === lastFooterId) as ItemContext[K];
  if (k === "canSend") return (item.id === lastFooterId && c.canSend) as ItemContext[K];
  return c[k];
}

/** The context of one item of a turn whose last footer is `lastFooterId`. */
export function item_context(c: ItemContext, item: TranscriptItem, lastFooterId: string | undefined): ItemContext {
  return { ...c, lastFooter: field_of(c, item, lastFooterId, "lastFooter"), canSend: field_of(c, item, lastFooterId, "canSend") };
}

/**
 * Whether an item would be drawn the same under the next context and last footer, without making
 * either context: a change of the context compares every item of every turn.
 */
export function same_in_context(item: TranscriptItem, c: ItemContext, lastFooterId: string | undefined, next: ItemContext, nextLastFooterId: string | undefined): boolean {
  return context_keys(item).every((k) => field_of(c, item, lastFooterId, k) === field_of(next, item, nextLastFooterId, k));
}

/**
 * The conversation list as items read it: only ids, handles, titles and runners name a
 * conversation in a mention, a collaboration step or a message. A list whose names are unchanged
 * (a status or a time moved) keeps the previous array, so no item is drawn again for it.
 */
export function naming_list(previous: readonly Session[] | null, next: readonly Session[]): readonly Session[] {
  if (previous === null || previous === next || previous.length !== next.length) return next;
  for (let i = 0; i < next.length; i++) {
    const a = previous[i]!;
    const b = next[i]!;
    if (a.id !== b.id || a.handle !== b.handle || a.title !== b.title || a.runner !== b.runner) return next;
  }
  return previous;
}
