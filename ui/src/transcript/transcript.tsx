import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import { ArrowDown } from "lucide-react";
import type { ConversationStore } from "../conversations/store";
import type { Question, Session, Task } from "../conversations/types";
import { RunningSpinner } from "../badges/badges";
import { composer_text } from "../composer/text-store";
import { Button } from "../components/button";
import { cn } from "../components/cn";
import { ActivityRow } from "./activity-row";
import { deferred } from "../frame/deferred";
import { RetryButton } from "../components/retry-button";
import { EmptyState, Notice, SendAgainButton } from "./empty-state";
import { text_of, texts_of } from "./records";
import { change_key, is_stuck, wants_older } from "./follow";
import { AssistantReply, QueuedLine, StepsGroup, TurnFooter, UserBubble, WorkingLine } from "./items";
import type { AnswerBody } from "./question-card";
import { item_context, naming_list, same_in_context, same_item, same_view, type ItemContext } from "./redraw";
import { new_turn_cache, same_list, turn_groups, type TranscriptItem, type TurnCache, type TurnGroup } from "./turn-list";

// Cards that show with what the conversation holds: their code comes just after the first frame.
const CollabMessage = deferred(() => import("./collab-message").then((m) => m.CollabMessage), { first_screen: true });
const QuestionCard = deferred(() => import("./question-card").then((m) => m.QuestionCard), { first_screen: true });

// Shown only while a conversation has requests out to other agents.
const CollabPanel = deferred(() => import("./collab-panel").then((m) => m.CollabPanel));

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
        return <CollabMessage task={item.task} content={text_of(item.message.content, "a message's content")} requests={c.requests} sessions={sessions} baseUrl={c.baseUrl} onOpen={open} />;
      }
      return <UserBubble message={item.message} task={item.task} sessions={sessions} openId={c.sessionId} baseUrl={c.baseUrl} onOpen={open} />;
    case "assistant":
      return <AssistantReply message={item.message} task={item.task} runner={c.runner} handle={c.handle} model={c.model} baseUrl={c.baseUrl} />;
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
          onRetry={() => void store.submit(text_of(item.task.prompt, "a turn's prompt"), { attachments: texts_of(item.task.attachments, "a turn's attachments") })}
        />
      );
  }
}

export type Turn = { key: string; task?: Task; items: TranscriptItem[] };

/**
 * The turns as articles a reader (or a screen reader) can skip: one per task, and the records of
 * turns the conversation does not know cut at each user message. A turn whose items are the same
 * objects as in `previous` is that same turn object, so a settled turn is not compared item by
 * item again while a reply streams.
 */
function turns_of(groups: readonly TurnGroup[], previous: ReadonlyMap<string, Turn>): Turn[] {
  const turns: Turn[] = [];
  for (const group of groups) {
    if (group.task) {
      turns.push({ key: group.taskId, task: group.task, items: group.items });
      continue;
    }
    for (const item of group.items) {
      const last = turns[turns.length - 1];
      if (last && !last.task && item.type !== "user") last.items.push(item);
      else turns.push({ key: item.id, items: [item] });
    }
  }
  return turns.map((turn) => {
    const before = previous.get(turn.key);
    return before && before.task === turn.task && same_list(before.items, turn.items) ? before : turn;
  });
}

const ItemView = memo(ItemBody, (prev, next) => same_view(prev.item, prev.c, next.item, next.c));

type TurnProps = { turn: Turn; c: ItemContext; lastFooterId: string | undefined };

function same_turn(prev: TurnProps, next: TurnProps): boolean {
  const { items } = next.turn;
  if (prev.turn !== next.turn && (prev.turn.task !== next.turn.task || prev.turn.items.length !== items.length || !prev.turn.items.every((item, i) => same_item(item, items[i]!))))
    return false;
  if (prev.c === next.c && prev.lastFooterId === next.lastFooterId) return true;
  return items.every((item) => same_in_context(item, prev.c, prev.lastFooterId, next.c, next.lastFooterId));
}

/** One turn as an article. */
const TurnView = memo(function TurnView({ turn, c, lastFooterId }: TurnProps) {
  return (
    <article data-task={turn.task?.id} data-status={turn.task?.status} className="flex flex-col gap-3.5">
      {turn.items.map((item) => (
        <div key={item.id} data-item={item.id} data-item-type={item.type}>
          <ItemView item={item} c={item_context(c, item, lastFooterId)} />
        </div>
      ))}
    </article>
  );
}, same_turn);

/**
 * Turns a block of the column holds. The column lays out, observes and compares blocks, not turns:
 * a reply streaming below 500 turns then costs each frame the work of a few dozen blocks.
 */
export const BLOCK_TURNS = 16;

type Block = { key: string; turns: Turn[] };

const is_live = (turn: Turn) => turn.task?.status === "running" || turn.task?.status === "queued";

/**
 * Turns cut into blocks by their number in the conversation, so that a turn stays in its block when
 * older turns arrive above it or new ones below. A block whose turns are the same objects as in
 * `previous` is that same block.
 */
export function blocks_of(turns: readonly Turn[], previous: ReadonlyMap<string, Block>): Block[] {
  const blocks: Block[] = [];
  const used = new Set<string>();
  for (const turn of turns) {
    const seq = turn.task?.seq;
    const last = blocks[blocks.length - 1];
    // A turn without a number joins the block before it while that block has room.
    let key = typeof seq === "number" ? `b${Math.floor((seq - 1) / BLOCK_TURNS)}` : last && last.turns.length < BLOCK_TURNS ? last.key : undefined;
    if (last && key === last.key) {
      last.turns.push(turn);
      continue;
    }
    // Turns out of order, or before any numbered one, start blocks of their own.
    if (key === undefined || used.has(key)) key = `b:${turn.key}`;
    used.add(key);
    blocks.push({ key, turns: [turn] });
  }
  return blocks.map((block) => {
    const before = previous.get(block.key);
    return before && same_list(before.turns, block.turns) ? before : block;
  });
}

/** Room a turn is given before it has been drawn once. */
const TURN_ESTIMATE_PX = 640;

/**
 * A block of turns. A block of finished turns far from the view is neither laid out nor painted
 * (`content-visibility`), and remembers its last drawn size so the scroll height stays right; a
 * block with a running turn is always drawn, since it changes with every token.
 */
const BlockView = memo(
  function BlockView({ block, c, lastFooterId }: { block: Block; c: ItemContext; lastFooterId: string | undefined }) {
    const settled = !block.turns.some(is_live);
    return (
      <div
        data-turns
        className={cn("flex flex-col gap-3.5", settled && "turns-settled")}
        style={settled ? { containIntrinsicSize: `auto ${block.turns.length * TURN_ESTIMATE_PX}px` } : undefined}
      >
        {block.turns.map((turn) => (
          <TurnView key={turn.key} turn={turn} c={c} lastFooterId={lastFooterId} />
        ))}
      </div>
    );
  },
  (prev, next) => prev.block === next.block && prev.c === next.c && prev.lastFooterId === next.lastFooterId,
);

/** The id of the newest footer, looked for from the end. */
function last_footer(turns: readonly Turn[]): { id: string; turn: string } | undefined {
  for (let t = turns.length - 1; t >= 0; t--) {
    const { items, key } = turns[t]!;
    for (let i = items.length - 1; i >= 0; i--) if (items[i]!.type === "footer") return { id: items[i]!.id, turn: key };
  }
  return undefined;
}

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
  const newButton = useRef<HTMLButtonElement>(null);
  const anchor = useRef<{ id: string; top: number } | null>(null);
  const last = useRef({ key: "", firstId: undefined as string | undefined, sessionId: null as string | null, olderLoading: false });
  const cache = useRef<{ groups: TurnCache; turns: Map<string, Turn>; blocks: Map<string, Block> }>({ groups: new_turn_cache(), turns: new Map(), blocks: new Map() });
  // A reply grows by a token at a time, often several between two frames: the view follows it
  // once per frame. `placed` is the scroll height it last followed to, so that a reader's scroll
  // before the next frame is judged by where the bottom was, not by what has grown since. `top` is
  // where a following view last stood: only a scroll above it is the reader leaving the bottom;
  // content that grew below before the view caught up is not.
  const follow = useRef<{ frame: number | null; placed: number; top: number }>({ frame: null, placed: 0, top: 0 });
  // The conversation whose turns have all been drawn; see `FIRST_TURNS`.
  const whole = useRef<string | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);

  const naming = useRef<readonly Session[] | null>(null);
  const sessions = (naming.current = naming_list(naming.current, store.sessions));

  const messages = store.session?.messages ?? [];
  const groups = turn_groups({ tasks: store.tasks, messages, activities: store.activities, questions: store.questions }, cache.current.groups);
  const all = turns_of(groups, cache.current.turns);
  cache.current.turns = new Map(all.map((t) => [t.key, t]));
  const current = store.currentTask;
  const currentGroup = current ? cache.current.groups.turns.get(current.id) : undefined;
  const lastTurnItems = all[all.length - 1]?.items;
  const lastMessage = messages[messages.length - 1];
  const key = change_key({
    sessionId: store.sessionId,
    lastItemId: lastTurnItems?.[lastTurnItems.length - 1]?.id,
    taskId: current?.id,
    taskStatus: current?.status,
    // Steps that ask show as their question's card, which the question count covers.
    activityCount: currentGroup?.activities.length ?? 0,
    questionCount: currentGroup?.questions.length ?? 0,
    lastContentLength: lastMessage?.content?.length ?? 0,
  });
  // A conversation that opens draws its newest turns at once and the ones above them after that
  // frame has been shown; nothing older is asked for before then.
  const partial = whole.current !== store.sessionId && all.length > FIRST_TURNS;
  if (!partial) whole.current = all.length > 0 ? store.sessionId : null;
  const turns = partial ? all.slice(-FIRST_TURNS) : all;
  const blocks = blocks_of(turns, cache.current.blocks);
  cache.current.blocks = new Map(blocks.map((b) => [b.key, b]));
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
  const empty = !store.loading && !store.sessionId && all.length === 0;
  const lastFooter = last_footer(all);

  const maybe_load_older = useCallback(() => {
    const el = scroller.current;
    if (el && wants_older(el, store)) void store.loadOlder();
  }, [store]);

  // Whether the view has moved up since it last stood at the bottom (a view not following has left it).
  function left_bottom(el: HTMLElement): boolean {
    return !stuck.current || el.scrollTop < follow.current.top - 1;
  }
  // Where the first item stands before older turns land above it, so its place can be kept
  // afterwards. Read only when they do: it lays out that item, far from the view while a reply streams.
  const first_element = (id: string | undefined) => (id ? scroller.current?.querySelector<HTMLElement>(`[data-item="${CSS.escape(id)}"]`) : null);
  const before = firstId !== last.current.firstId ? first_element(last.current.firstId) : null;
  anchor.current = before && last.current.firstId ? { id: last.current.firstId, top: before.getBoundingClientRect().top } : null;
  // Where the reader is now, before older turns land above: a scroll whose event has not been
  // handled yet must still stop the view from jumping to the bottom. Content that grew below since
  // the view last followed (a reply, the turns a sync brought) is no such scroll. A growing reply
  // needs no such reading (it would lay out the page on every token): its follow waits for the
  // frame, after the frame's scroll events.
  if (before && scroller.current && last.current.sessionId === store.sessionId && left_bottom(scroller.current)) stuck.current = is_stuck(scroller.current);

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
    if (left_bottom(el)) {
      stuck.current = is_stuck(frame === null ? el : { scrollHeight: Math.min(placed, el.scrollHeight), scrollTop: el.scrollTop, clientHeight: el.clientHeight });
      // Back at the bottom by the reader's own scroll: the next scroll up is measured from here,
      // not from where the view last followed before the content grew.
      if (stuck.current) follow.current.top = el.scrollTop;
    } else {
      // A following view that did not move up stays stuck, however much grew below it before this
      // event came, and catches up with it.
      follow.current.top = el.scrollTop;
      if (frame === null && !is_stuck(el)) to_end(el);
    }
    if (stuck.current) hide_new();
    maybe_load_older();
  };

  // The button goes once the reader is at the bottom. Had it the focus, the focus would drop to the
  // page and the next Tab would start at the top of the transcript, scrolling away from what was
  // just reached: the composer, right under the newest item, takes it instead.
  function hide_new() {
    if (newButton.current && newButton.current === document.activeElement) composer_text.focus();
    setShowNew(false);
  }
  const to_bottom = () => {
    const el = scroller.current;
    if (el) el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
    hide_new();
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
        {store.collab && <CollabPanel requests={store.requests} sessionId={store.sessionId} baseUrl={store.baseUrl} cancelRequest={(id, stop) => store.cancelRequest(id, stop)} />}
        {empty ? (
          <EmptyState
            computer={computer}
            onPick={(prompt) => composer_text.fill(prompt)}
            error={store.error}
            ready={store.ready}
            gone={store.gone}
            // Asking again reads the list (and the daemon's features) afresh; once it is read, the
            // error of a new chat's failed send goes with it and the draft can be sent as it stands.
            onRetry={() => store.retrySync()}
            onSendAgain={store.unconfirmedHere ? () => void store.sendAgain() : undefined}
          />
        ) : (
          <div ref={column} className="mx-auto w-full max-w-[760px] space-y-3.5">
            {store.loading && all.length === 0 && (
              <div aria-label="Loading" className="flex flex-col gap-3 pt-2">
                {[60, 85, 40].map((w) => (
                  <div key={w} className="h-3.5 animate-pulse rounded bg-muted" style={{ width: `${w}%` }} />
                ))}
              </div>
            )}
            {store.loadError && all.length === 0 && (
              <Notice role="alert" className="mt-10 flex flex-col items-center gap-2 text-center">
                <p className="font-semibold">Couldn't load this conversation</p>
                <p className="text-muted-foreground">{store.loadError}</p>
                <Button variant="secondary" onClick={() => store.retry()}>
                  Retry
                </Button>
              </Notice>
            )}
            {(store.hasOlder || store.olderError) && all.length > 0 && (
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
            {blocks.map((block) => (
              <BlockView key={block.key} block={block} c={context} lastFooterId={lastFooter && block.turns.some((t) => t.key === lastFooter.turn) ? lastFooter.id : undefined} />
            ))}
            {store.error && (
              <Notice className="flex items-center gap-3 rounded-lg border border-danger/30 bg-danger/10 px-3 py-2">
                <p role="alert" className="min-w-0 flex-1 text-danger">
                  {store.error}
                </p>
                {/* The error holds Send back until the conversation syncs again: this is that sync. */}
                <RetryButton size="sm" onRetry={() => store.retrySync()} />
                {store.unconfirmedHere && <SendAgainButton onSendAgain={() => void store.sendAgain()} />}
              </Notice>
            )}
          </div>
        )}
      </div>
      {showNew && (
        <Button ref={newButton} size="sm" variant="secondary" className="absolute bottom-3 left-1/2 -translate-x-1/2 rounded-full shadow-md" onClick={to_bottom}>
          <ArrowDown size={13} aria-hidden /> New activity
        </Button>
      )}
    </div>
  );
}
