import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import { ArrowDown } from "lucide-react";
import type { ConversationStore } from "../conversations/store";
import type { Question, Session, Task } from "../conversations/types";
import { RunningSpinner } from "../badges/badges";
import { composer_text } from "../composer/text-store";
import { Button } from "../components/button";
import { cn } from "../components/cn";
import { ActivityRow } from "./activity-row";
import { CollabMessage } from "./collab-message";
import { CollabPanel } from "./collab-panel";
import { EmptyState } from "./empty-state";
import { change_key, is_stuck, wants_older } from "./follow";
import { AssistantReply, QueuedLine, StepsGroup, TurnFooter, UserBubble, WorkingLine } from "./items";
import { QuestionCard, type AnswerBody } from "./question-card";
import { naming_list, same_item, same_view, type ItemContext } from "./redraw";
import { same_list, turn_list, type TranscriptItem, type TurnCache } from "./turn-list";

export interface TranscriptProps {
  store: ConversationStore;
  computer: string;
  /** Offered on question cards: opens the side panel and connects the live view. */
  onLookAtScreen?: () => void;
  stepsOpen: boolean;
}

function ItemBody({ item, c }: { item: TranscriptItem; c: ItemContext }) {
  const { store, sessions } = c;
  const open = (id: string) => void store.open(id);
  switch (item.type) {
    case "user":
      if (item.task?.origin?.kind === "collab") {
        return <CollabMessage task={item.task} content={item.message.content ?? ""} requests={c.requests} sessions={sessions} onOpen={open} />;
      }
      return <UserBubble message={item.message} task={item.task} sessions={sessions} openId={c.sessionId} baseUrl={c.baseUrl} onOpen={open} />;
    case "assistant":
      return <AssistantReply message={item.message} task={item.task} runner={c.runner} handle={c.handle} model={c.model} />;
    case "steps":
      return (
        <div className="flex flex-col">
          {item.activities.map((a) => (
            <ActivityRow key={a.id} activity={a} sessions={sessions} baseUrl={c.baseUrl} />
          ))}
        </div>
      );
    case "group":
      return <StepsGroup activities={item.activities} sessions={sessions} baseUrl={c.baseUrl} startOpen={c.stepsOpen} />;
    case "question":
      return (
        <QuestionCard
          question={item.question}
          answer={(q: Question, body: AnswerBody) => store.answer(q, body)}
          onLookAtScreen={c.onLookAtScreen}
        />
      );
    case "queued":
      return <QueuedLine task={item.task} cancelling={c.cancelling} onCancel={() => void store.cancel()} />;
    case "working":
      return <WorkingLine task={item.task} latest={item.latest} questionPending={item.questionPending} cancelling={c.cancelling} sessions={sessions} />;
    case "footer":
      return (
        <TurnFooter
          task={item.task}
          last={c.lastFooter}
          canSend={c.canSend}
          onRetry={() => void store.submit(item.task.prompt ?? "", { attachments: item.task.attachments })}
        />
      );
  }
}

type Turn = { key: string; task?: Task; items: TranscriptItem[] };

/**
 * The items cut into turns, so that each turn is one article a reader (or a screen reader) can
 * skip. A turn whose items are the same objects as in `previous` is that same turn object, so a
 * settled turn is not compared item by item again while a reply streams.
 */
function turns_of(items: readonly TranscriptItem[], previous: ReadonlyMap<string, Turn>): Turn[] {
  const turns: Turn[] = [];
  for (const item of items) {
    const last = turns[turns.length - 1];
    const taskId = item.task?.id;
    if (last && (taskId ? last.task?.id === taskId : !last.task && item.type !== "user")) last.items.push(item);
    else turns.push({ key: taskId ?? item.id, task: item.task, items: [item] });
  }
  return turns.map((turn) => {
    const before = previous.get(turn.key);
    return before && before.task === turn.task && same_list(before.items, turn.items) ? before : turn;
  });
}

const ItemView = memo(ItemBody, (prev, next) => same_view(prev.item, prev.c, next.item, next.c));

/** The contexts of a turn's items: the last footer alone follows whether the store can send. */
function item_context(context: ItemContext, item: TranscriptItem, lastFooterId: string | undefined): ItemContext {
  const lastFooter = item.id === lastFooterId;
  return { ...context, lastFooter, canSend: lastFooter && context.canSend };
}

/**
 * One turn as an article. A finished turn far from the view is neither laid out nor painted
 * (`content-visibility`), and remembers its last drawn size so the scroll height stays right; the
 * running turn is always drawn, since it changes with every token.
 */
const TurnView = memo(
  function TurnView({ turn, c, lastFooterId }: { turn: Turn; c: ItemContext; lastFooterId: string | undefined }) {
    const live = turn.task?.status === "running" || turn.task?.status === "queued";
    return (
      <article data-task={turn.task?.id} data-status={turn.task?.status} className={cn("flex flex-col gap-3.5", !live && "turn-settled")}>
        {turn.items.map((item) => (
          <div key={item.id} data-item={item.id} data-item-type={item.type}>
            <ItemView item={item} c={item_context(c, item, lastFooterId)} />
          </div>
        ))}
      </article>
    );
  },
  (prev, next) => {
    if (prev.turn === next.turn && prev.c === next.c && prev.lastFooterId === next.lastFooterId) return true;
    if (prev.turn.task !== next.turn.task || prev.turn.items.length !== next.turn.items.length) return false;
    const items = next.turn.items;
    if (prev.c === next.c && prev.lastFooterId === next.lastFooterId) return prev.turn.items.every((item, i) => same_item(item, items[i]!));
    return prev.turn.items.every((item, i) => same_view(item, item_context(prev.c, item, prev.lastFooterId), items[i]!, item_context(next.c, items[i]!, next.lastFooterId)));
  },
);

/** Turns drawn first when a conversation opens: the newest, what the reader sees; the rest follow a frame later. */
export const FIRST_TURNS = 4;

/**
 * The open conversation as a column of items. It follows the bottom while the reader is there,
 * keeps the reading position when older turns arrive above, and asks for them near the top.
 */
export function Transcript(props: TranscriptProps) {
  const { store, computer } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const stuck = useRef(true);
  const [showNew, setShowNew] = useState(false);
  const anchor = useRef<{ id: string; top: number } | null>(null);
  const last = useRef({ key: "", firstId: undefined as string | undefined, sessionId: null as string | null, olderLoading: false });
  const cache = useRef<{ items: TurnCache; turns: Map<string, Turn> }>({ items: new Map(), turns: new Map() });
  // A reply grows by a token at a time, often several between two frames: the view follows it
  // once per frame. `placed` is the scroll height it last followed to, so that a reader's scroll
  // before the next frame is judged by where the bottom was, not by what has grown since.
  const follow = useRef<{ frame: number | null; placed: number; top: number }>({ frame: null, placed: 0, top: 0 });
  // The conversation whose turns have all been drawn; see `FIRST_TURNS`.
  const whole = useRef<string | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);

  const naming = useRef<readonly Session[] | null>(null);
  const sessions = (naming.current = naming_list(naming.current, store.sessions));

  const messages = store.session?.messages ?? [];
  const items = turn_list({ tasks: store.tasks, messages, activities: store.activities, questions: store.questions }, cache.current.items);
  const current = store.currentTask;
  const lastItem = items[items.length - 1];
  const lastMessage = messages[messages.length - 1];
  const key = change_key({
    sessionId: store.sessionId,
    lastItemId: lastItem?.id,
    taskId: current?.id,
    taskStatus: current?.status,
    activityCount: current ? store.activities.filter((a) => a.taskId === current.id).length : 0,
    questionCount: current ? store.questions.filter((q) => q.taskId === current.id).length : 0,
    lastContentLength: lastMessage?.content?.length ?? 0,
  });
  const all = turns_of(items, cache.current.turns);
  cache.current.turns = new Map(all.map((t) => [t.key, t]));
  // A conversation that opens draws its newest turns at once and the ones above them after that
  // frame has been shown; nothing older is asked for before then.
  const partial = whole.current !== store.sessionId && all.length > FIRST_TURNS;
  if (!partial) whole.current = all.length > 0 ? store.sessionId : null;
  const turns = partial ? all.slice(-FIRST_TURNS) : all;
  useEffect(() => {
    if (!partial) return;
    const id = store.sessionId;
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => {
        whole.current = id;
        redraw();
      });
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [partial, store.sessionId]);
  const firstId = turns[0]?.items[0]?.id;
  const empty = !store.loading && !store.sessionId && items.length === 0;
  const lastFooterId = [...items].reverse().find((i) => i.type === "footer")?.id;

  const maybe_load_older = useCallback(() => {
    const el = scroller.current;
    if (el && wants_older(el, store)) void store.loadOlder();
  }, [store]);

  // Where the first item stands before older turns land above it, so its place can be kept
  // afterwards. Read only when they do: it lays out that item, far from the view while a reply streams.
  const first_element = (id: string | undefined) => (id ? scroller.current?.querySelector<HTMLElement>(`[data-item="${CSS.escape(id)}"]`) : null);
  const before = firstId !== last.current.firstId ? first_element(last.current.firstId) : null;
  anchor.current = before && last.current.firstId ? { id: last.current.firstId, top: before.getBoundingClientRect().top } : null;
  // Where the reader is now, before older turns land above: a scroll whose event has not been
  // handled yet must still stop the view from jumping to the bottom. A growing reply needs no such
  // reading (it would lay out the page on every token): its follow waits for the frame, after the
  // frame's scroll events.
  if (before && scroller.current && last.current.sessionId === store.sessionId) stuck.current = is_stuck(scroller.current);

  const to_end = (el: HTMLElement) => {
    el.scrollTop = el.scrollHeight;
    follow.current.placed = el.scrollHeight;
    follow.current.top = el.scrollTop;
  };
  useEffect(() => () => cancelAnimationFrame(follow.current.frame ?? 0), []);
  // Turns also change height without a change of the store: a settled turn far from the view is
  // drawn at an estimated height until it comes near, an image or the colours of a block arrive.
  // A view left at the bottom stays there; one being scrolled (by the reader, or smoothly to a step)
  // is not pulled back.
  const column = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = column.current;
    if (!el) return;
    const observer = new ResizeObserver(() => {
      const view = scroller.current;
      if (stuck.current && view && view.scrollTop === follow.current.top) to_end(view);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [empty]);

  useLayoutEffect(() => {
    const el = scroller.current;
    const prev = last.current;
    const opened = prev.sessionId !== store.sessionId;
    if (opened) {
      stuck.current = true;
      setShowNew(false);
    }
    if (el) {
      if (prev.firstId !== firstId && !opened) {
        if (stuck.current) to_end(el);
        else if (anchor.current) {
          const moved = first_element(anchor.current.id);
          if (moved) el.scrollTop += moved.getBoundingClientRect().top - anchor.current.top;
        }
      }
      if (opened && stuck.current) to_end(el);
      else if (prev.key !== key || opened) {
        if (!stuck.current) setShowNew(true);
        else
          follow.current.frame ??= requestAnimationFrame(() => {
            follow.current.frame = null;
            // A scroll the reader made since has had its event by now.
            if (!stuck.current) setShowNew(true);
            else if (scroller.current) to_end(scroller.current);
          });
      }
    }
    const olderEnded = prev.olderLoading && !store.olderLoading;
    last.current = { key, firstId, sessionId: store.sessionId, olderLoading: store.olderLoading };
    if (!partial && (prev.firstId !== firstId || olderEnded || opened)) maybe_load_older();
  });

  const on_scroll = () => {
    const el = scroller.current;
    if (!el) return;
    const { frame, placed } = follow.current;
    stuck.current = is_stuck(frame === null ? el : { scrollHeight: Math.min(placed, el.scrollHeight), scrollTop: el.scrollTop, clientHeight: el.clientHeight });
    if (stuck.current) setShowNew(false);
    maybe_load_older();
  };

  const to_bottom = () => {
    const el = scroller.current;
    if (el) el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
    setShowNew(false);
  };

  // One object while nothing in it changes, so that a turn is compared by its records alone.
  const { runner, handle, model } = store.session ?? {};
  const context: ItemContext = useMemo(
    () => ({
      store,
      sessions,
      requests: store.requests,
      sessionId: store.sessionId,
      runner,
      handle,
      model,
      baseUrl: store.baseUrl,
      cancelling: store.cancelling,
      canSend: store.canSend,
      stepsOpen: props.stepsOpen,
      lastFooter: false,
      onLookAtScreen: props.onLookAtScreen,
    }),
    [store, sessions, store.requests, store.sessionId, runner, handle, model, store.baseUrl, store.cancelling, store.canSend, props.stepsOpen, props.onLookAtScreen],
  );

  return (
    <div className="relative flex min-h-0 flex-1 flex-col">
      {store.olderLoading && (
        <div role="status" className="absolute top-2 left-1/2 z-10 flex -translate-x-1/2 items-center gap-1.5 rounded-full border border-border bg-popover px-3 py-1 text-[12px] shadow-sm">
          <RunningSpinner size={11} /> Loading older messages
        </div>
      )}
      <div
        ref={scroller}
        onScroll={on_scroll}
        role="log"
        aria-label="Conversation"
        className="flex min-h-0 flex-1 flex-col overflow-y-auto px-6 pt-4 pb-6"
        data-transcript
      >
        {store.collab && <CollabPanel requests={store.requests} sessionId={store.sessionId} cancelRequest={(id, stop) => store.cancelRequest(id, stop)} />}
        {empty ? (
          <EmptyState computer={computer} onPick={(prompt) => composer_text.fill(prompt)} />
        ) : (
          <div ref={column} className="mx-auto w-full max-w-[760px] space-y-3.5">
            {store.loading && items.length === 0 && (
              <div aria-label="Loading" className="flex flex-col gap-3 pt-2">
                {[60, 85, 40].map((w) => (
                  <div key={w} className="h-3.5 animate-pulse rounded bg-muted" style={{ width: `${w}%` }} />
                ))}
              </div>
            )}
            {store.loadError && items.length === 0 && (
              <div role="alert" className="mt-10 flex flex-col items-center gap-2 text-center">
                <p className="font-semibold">Couldn't load this conversation</p>
                <p className="text-muted-foreground">{store.loadError}</p>
                <Button variant="secondary" onClick={() => store.retry()}>
                  Retry
                </Button>
              </div>
            )}
            {(store.hasOlder || store.olderError) && items.length > 0 && (
              <p className="min-h-5 text-center text-[12px] text-muted-foreground" data-older>
                {store.olderError && (
                  <>
                    {store.olderError} ·{" "}
                    <Button variant="link" size="sm" className="h-auto" onClick={() => void store.loadOlder()}>
                      Retry
                    </Button>
                  </>
                )}
              </p>
            )}
            {turns.map((turn) => (
              <TurnView key={turn.key} turn={turn} c={context} lastFooterId={lastFooterId} />
            ))}
            {store.error && (
              <div role="alert" className="rounded-lg border border-danger/30 bg-danger/10 px-3 py-2 text-danger">
                {store.error}
              </div>
            )}
          </div>
        )}
      </div>
      {showNew && (
        <Button size="sm" variant="secondary" className="absolute bottom-3 left-1/2 -translate-x-1/2 rounded-full shadow-md" onClick={to_bottom}>
          <ArrowDown size={13} aria-hidden /> New activity
        </Button>
      )}
    </div>
  );
}
