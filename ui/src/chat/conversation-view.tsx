import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { ChevronDown, Plus, SquarePen } from "lucide-react";
import { AgentBadge, NeedsYouGlyph, TurnStatusGlyph } from "../badges/badges";
import { format_relative } from "../badges/formats";
import { useConversations, useConversationStore } from "../conversations/context";
import { useHealth } from "../daemon/health";
import type { Machine } from "../stores/app-state";
import { Menu, MenuContent, MenuItem, MenuLabel, MenuSeparator, MenuTrigger } from "../components/menu";
import { Spinner } from "../components/spinner";
import { Composer } from "../composer/composer";
import { on_pending_chat, try_send_pending } from "../composer/start-chat";
import { HandleDialog } from "../composer/handle-dialog";
import { AtSign } from "lucide-react";
import { TurnList } from "./turn-list";

const STICK_TO_BOTTOM_PX = 80;

/** The open conversation of the selected computer: its turns, then the composer. */
export function ConversationView({ machine }: { machine: Machine }) {
  const store = useConversations();
  const health = useHealth(machine).data;
  const scroller = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);

  const bound = store.machineId === machine.id;
  const shown = store.tasks.length > 0;

  useEffect(() => {
    const send = () => try_send_pending(store);
    send();
    return on_pending_chat(send);
  }, [store, store.ready, store.machineId, store.sessionId, store.submitting]);

  useEffect(() => {
    const focus = () => store.resync();
    window.addEventListener("focus", focus);
    return () => window.removeEventListener("focus", focus);
  }, [store]);

  // Follow the newest text while the reader is at the bottom; leave them be when they scrolled up.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && pinned.current) el.scrollTop = el.scrollHeight;
  });
  useEffect(() => {
    pinned.current = true;
  }, [store.sessionId]);

  const newChat = store.sessionId === null;
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div
        ref={scroller}
        role="log"
        aria-label="Conversation"
        onScroll={(e) => {
          const el = e.currentTarget;
          pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_TO_BOTTOM_PX;
        }}
        className="min-h-0 flex-1 overflow-y-auto"
      >
        <div className="mx-auto flex w-full max-w-[760px] flex-col gap-7 px-6 pt-4 pb-8">
          {store.hasOlder && (
            <div className="flex flex-col items-center gap-1">
              <button
                type="button"
                disabled={store.olderLoading}
                onClick={() => {
                  pinned.current = false;
                  void store.loadOlder();
                }}
                className="inline-flex h-7 items-center gap-1.5 rounded-full border border-border px-3 text-[12px] text-muted-foreground hover:bg-muted hover:text-foreground"
              >
                {store.olderLoading && <Spinner size={12} />}
                Load older messages
              </button>
              {store.olderError && <p className="text-[12px] text-danger">{store.olderError}</p>}
            </div>
          )}
          {!bound || (store.loading && !shown) ? (
            <div className="flex justify-center py-16 text-muted-foreground">
              <Spinner size={18} />
            </div>
          ) : store.loadError ? (
            <div className="flex flex-col items-center gap-2 py-16 text-center">
              <p className="text-[14px] font-medium text-foreground">Couldn't load this conversation</p>
              <p className="max-w-md text-[13px] text-muted-foreground">{store.loadError}</p>
              <button
                type="button"
                onClick={() => store.retry()}
                className="mt-1 h-7 rounded-md border border-border px-3 text-[12px] font-medium hover:bg-muted"
              >
                Retry
              </button>
            </div>
          ) : newChat ? (
            <div className="flex flex-col items-center gap-2 py-20 text-center">
              <SquarePen size={22} className="text-muted-foreground" aria-hidden />
              <p className="text-[15px] font-medium text-foreground">New chat on {machine.name}</p>
              <p className="text-[13px] text-muted-foreground">Write what the agent should do; its answer streams in here.</p>
            </div>
          ) : (
            <TurnList store={store} />
          )}
          {store.error && (
            <p role="alert" className="rounded-lg bg-danger/10 px-3 py-2 text-[13px] text-danger">
              {store.error}
            </p>
          )}
        </div>
      </div>
      {bound && store.ready && <Composer store={store} machineId={machine.id} computerName={machine.name} health={health} />}
    </div>
  );
}

/** Title of the open conversation with a picker of the computer's conversations, and its sync state. */
export function ConversationHeader() {
  const store = useConversations();
  const title = store.sessionId === null ? "New chat" : store.session?.title || "Untitled";
  return (
    <div className="flex min-w-0 flex-1 items-center gap-2">
      <ConversationPicker title={title} />
      <SyncIndicator />
    </div>
  );
}

function ConversationPicker({ title }: { title: string }) {
  const store = useConversations();
  const plain = useConversationStore();
  const [naming, setNaming] = useState(false);
  const now = Date.now();
  const open = store.sessionId !== null ? store.session : null;
  return (
    <>
    <HandleDialog session={naming ? open : null} store={plain} onClose={() => setNaming(false)} />
    <Menu>
      <MenuTrigger
        aria-label="Conversations"
        className="inline-flex h-8 min-w-0 items-center gap-1.5 rounded-md px-2 text-[13px] font-medium text-foreground hover:bg-muted data-[state=open]:bg-muted"
      >
        {store.session?.runner && <AgentBadge runner={store.session.runner} size="small" />}
        <span className="truncate">{title}</span>
        <ChevronDown size={13} className="shrink-0 text-muted-foreground" aria-hidden />
      </MenuTrigger>
      <MenuContent>
        <MenuItem disabled={!store.ready || store.submitting} onSelect={() => plain.newChat()}>
          <Plus size={14} aria-hidden />
          New chat
        </MenuItem>
        {open && (
          <MenuItem onSelect={() => setNaming(true)}>
            <AtSign size={14} aria-hidden />
            {open.handle ? "Change handle" : "Give this agent a handle"}
          </MenuItem>
        )}
        {store.sessions.length > 0 && <MenuSeparator />}
        {store.sessions.length > 0 && <MenuLabel>Conversations</MenuLabel>}
        <div className="max-h-[60vh] w-80 overflow-y-auto">
          {store.sessions.map((s) => (
            <MenuItem key={s.id} onSelect={() => void plain.open(s.id)}>
              <AgentBadge runner={s.runner} size="small" />
              <span className={`min-w-0 flex-1 truncate ${s.id === store.sessionId ? "font-semibold" : ""}`}>{s.title || "Untitled"}</span>
              {s.waiting ? <NeedsYouGlyph /> : <TurnStatusGlyph status={s.status} />}
              <span className="w-7 shrink-0 text-right text-[11px] text-muted-foreground">{format_relative(s.updatedAt, now)}</span>
            </MenuItem>
          ))}
        </div>
      </MenuContent>
    </Menu>
    {open?.handle && <span className="shrink-0 text-[12px] text-muted-foreground">@{open.handle}</span>}
    </>
  );
}

const SYNC_DELAY_MS = 300;

function SyncIndicator() {
  const store = useConversations();
  const sync = store.sync;
  const late = useLateFlag(sync === "syncing", SYNC_DELAY_MS);
  if (sync === "offline") {
    return (
      <span data-sync="offline" className="shrink-0 text-[12px] text-muted-foreground">
        {store.tasks.length > 0 ? "Offline · showing saved copy" : "Offline"}
      </span>
    );
  }
  if (sync === "failed") {
    return (
      <span data-sync="failed" className="shrink-0 text-[12px] text-muted-foreground">
        Couldn't sync ·{" "}
        <button type="button" className="text-accent hover:underline" onClick={() => store.retrySync()}>
          Retry
        </button>
      </span>
    );
  }
  if (sync === "syncing" && late) {
    return (
      <span data-sync="syncing" className="inline-flex shrink-0 items-center gap-1.5 text-[12px] text-muted-foreground">
        <Spinner size={12} /> Syncing…
      </span>
    );
  }
  return null;
}

/** True once `on` has held for `delay` ms; false again as soon as it ends. */
function useLateFlag(on: boolean, delay: number): boolean {
  const [late, setLate] = useState(false);
  useEffect(() => {
    if (!on) {
      setLate(false);
      return;
    }
    const timer = setTimeout(() => setLate(true), delay);
    return () => clearTimeout(timer);
  }, [on, delay]);
  return late;
}
