import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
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
import { turn_list, type TranscriptItem } from "./turn-list";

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

/** The items cut into turns, so that each turn is one article a reader (or a screen reader) can skip. */
function turns_of(items: readonly TranscriptItem[]): { key: string; task?: Task; items: TranscriptItem[] }[] {
  const turns: { key: string; task?: Task; items: TranscriptItem[] }[] = [];
  for (const item of items) {
    const last = turns[turns.length - 1];
    const taskId = item.task?.id;
    if (last && (taskId ? last.task?.id === taskId : !last.task && item.type !== "user")) last.items.push(item);
    else turns.push({ key: taskId ?? item.id, task: item.task, items: [item] });
  }
  return turns;
}

const ItemView = memo(ItemBody, (prev, next) => same_view(prev.item, prev.c, next.item, next.c));

type Turn = ReturnType<typeof turns_of>[number];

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
    if (prev.turn.task !== next.turn.task || prev.turn.items.length !== next.turn.items.length) return false;
    const items = next.turn.items;
    if (prev.c === next.c && prev.lastFooterId === next.lastFooterId) return prev.turn.items.every((item, i) => same_item(item, items[i]!));
    return prev.turn.items.every((item, i) => same_view(item, item_context(prev.c, item, prev.lastFooterId), items[i]!, item_context(next.c, items[i]!, next.lastFooterId)));
  },
);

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

  const naming = useRef<readonly Session[] | null>(null);
  const sessions = (naming.current = naming_list(naming.current, store.sessions));

  const messages = store.session?.messages ?? [];
  const items = turn_list({ tasks: store.tasks, messages, activities: store.activities, questions: store.questions });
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
  const firstId = items[0]?.id;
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
  // Where the reader is now, before this change lands: a scroll whose event has not been handled
  // yet must still stop the view from following.
  if (scroller.current && last.current.sessionId === store.sessionId) stuck.current = is_stuck(scroller.current);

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
        if (stuck.current) el.scrollTop = el.scrollHeight;
        else if (anchor.current) {
          const moved = first_element(anchor.current.id);
          if (moved) el.scrollTop += moved.getBoundingClientRect().top - anchor.current.top;
        }
      }
      if (prev.key !== key || opened) {
        if (stuck.current) el.scrollTop = el.scrollHeight;
        else setShowNew(true);
      }
    }
    const olderEnded = prev.olderLoading && !store.olderLoading;
    last.current = { key, firstId, sessionId: store.sessionId, olderLoading: store.olderLoading };
    if (prev.firstId !== firstId || olderEnded || opened) maybe_load_older();
  });

  const on_scroll = () => {
    const el = scroller.current;
    if (!el) return;
    stuck.current = is_stuck(el);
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

  const empty = !store.loading && !store.sessionId && items.length === 0;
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
          <div className="mx-auto w-full max-w-[760px] space-y-3.5">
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
            {turns_of(items).map((turn) => (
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
