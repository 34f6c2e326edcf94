import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Archive, ChevronRight, SquarePen } from "lucide-react";
import { NeedsYouGlyph } from "../badges/badges";
import { cn } from "../components/cn";
import { Tooltip } from "../components/tooltip";
import { ContextMenu, ContextMenuContent, ContextMenuItem, ContextMenuSeparator, ContextMenuTrigger } from "../components/menu";
import { useConversation, useConversationStore } from "../conversations/context";
import type { Session } from "../conversations/types";
import { has_feature, useHealth } from "../daemon/health";
import { get_queue, list_archived_sessions, queue_query_key } from "../daemon/requests";
import { copies_query, list_shown, list_unanswered, sessions_query_key } from "../events/waiting";
import { useApp, useAppStore } from "../frame/context";
import { show_conversation, show_new_chat } from "../frame/navigation";
import { ComputerIcon } from "../computer-settings/computer-icon";
import { computer_status } from "../header/status";
import { address_label, base_url, needs_pairing, route_address } from "../pairing/addresses";
import type { Machine } from "../stores/app-state";
import { own } from "../stores/records";
import { useConversationActions } from "./actions";
import type { Confirmation } from "./confirm";
import { ConversationRow, type RowContext } from "./conversation-row";
import { useDesktops } from "./desktops";
import { deferred } from "../frame/deferred";
import { computer_state, desktop_presence, folded, shown_conversations } from "./rows";

// Only computers with several addresses show a route; their code comes just after the first frame.
const RouteChip = deferred(() => import("../pairing/route-chip").then((m) => m.RouteChip), { first_screen: true });
const RouteItems = deferred(() => import("../pairing/route-chip").then((m) => m.RouteItems));
const HandleDialog = deferred(() => import("../composer/handle-dialog").then((m) => m.HandleDialog));

const DOT = { warning: "bg-warning", offline: "bg-muted-foreground/40", success: "bg-success", unknown: "bg-muted-foreground/25" } as const;

/** The conversations of a computer: the store's while it is bound there, else its "sessions" query. */
function useComputerSessions(
  machine: Machine,
  selected: boolean,
  url: string,
): { sessions: Session[] | null; loading: boolean; openId: string | null } {
  const bound = useConversation((c) => (c.ready && c.machineId === machine.id ? c.sessions : null));
  // A store whose list request failed says so in the main view; no list is coming to wait for.
  const failed = useConversation((c) => !c.ready && !c.loading && c.machineId === machine.id && c.error !== "");
  const openId = useConversation((c) => (c.machineId === machine.id ? c.sessionId : null));
  const other = useQuery<Session[]>({ queryKey: sessions_query_key(url), enabled: false });
  const history = useAppStore().services.history;
  const copies = useQuery(copies_query(history, machine, !selected && list_unanswered(other)));
  if (selected) return { sessions: bound, loading: bound === null && !failed, openId };
  const sessions = list_shown(other, copies.data) ?? null;
  return { sessions, loading: sessions === null, openId: null };
}

/** One paired computer: its header row with state, then, unfolded, its conversations. */
export function ComputerBlock({ machine, confirm }: { machine: Machine; confirm: (c: Confirmation) => void }) {
  const app = useAppStore();
  const store = useConversationStore();
  const selected = useApp((s) => s.activeMachineId === machine.id);
  const chat = useApp((s) => s.view === "chat");
  const stored = useApp((s) => own(s.collapsed, machine.id));
  const limit = useApp((s) => s.perComputer);
  const [expanded, setExpanded] = useState(false);
  const url = base_url(machine);
  const pairing = needs_pairing(machine);
  const health = useHealth(machine);
  const offline = !pairing && health.isError;
  const attention = computer_status({ needsPairing: pairing, healthFailed: false, health: health.data }).tone === "warning";
  const { tone, tooltip } = computer_state({ pairing, offline, attention, known: health.data !== undefined });
  const isFolded = folded(stored, offline, selected);
  const { sessions, loading, openId } = useComputerSessions(machine, selected, url);
  const admin = has_feature(health.data, "sessionAdmin");
  const withDesktops = selected && has_feature(health.data, "sessionDesktops");
  const desktops = useDesktops(url, withDesktops).data;
  const queue = useQuery({ queryKey: queue_query_key(url), queryFn: () => get_queue(url), enabled: selected && has_feature(health.data, "queue") });
  const actions = useConversationActions(selected, url, machine.name);
  const waiting = (sessions ?? []).filter((s) => s.waiting === true && !s.archived).length;
  const route = route_address(machine);
  const other = machine.addresses.find((a) => a.id !== route?.id);
  const unreachable = !pairing && health.isError && health.data === undefined;

  const open = (id: string) => show_conversation(app, machine.id, id);
  const collab = useConversation((c) => c.collab && c.machineId === machine.id);
  const [naming, setNaming] = useState<Session | null>(null);
  const ctx: RowContext = {
    computer: machine.name,
    baseUrl: url,
    admin,
    desktops: withDesktops,
    actions,
    confirm,
    nameAgent: selected && collab ? setNaming : undefined,
    openId,
  };
  const position = (s: Session) => {
    if (!selected) return undefined;
    const entry = queue.data?.queued?.find((q) => (q as { sessionId?: string }).sessionId === s.id || q.id === s.activeTaskId);
    return entry?.queuePosition;
  };
  const { shown, hidden } = shown_conversations(sessions ?? [], limit, selected && chat ? openId : null, expanded);
  const presence = (s: Session) => (withDesktops ? desktop_presence(desktops?.desktops.find((d) => d.sessionId === s.id)) : null);

  const header = (
    <div className="group/computer relative flex items-center gap-1 rounded-md px-1 py-1 hover:bg-muted">
      <button
        type="button"
        aria-expanded={!isFolded}
        aria-current={selected ? "true" : undefined}
        onClick={() => app.set({ collapsed: { ...app.state.collapsed, [machine.id]: !isFolded } })}
        className="flex min-w-0 flex-1 items-center gap-1.5 text-left outline-none"
      >
        <ChevronRight size={12} aria-hidden className={cn("shrink-0 text-muted-foreground transition-transform", !isFolded && "rotate-90")} />
        <span className="shrink-0 text-muted-foreground">
          <ComputerIcon machine={machine} size={14} />
        </span>
        <span className={cn("truncate text-[13px] font-medium", offline && "text-muted-foreground")}>{machine.name}</span>
        <Tooltip content={tooltip}>
          <span role="img" aria-label={tooltip} data-computer-state={tone} className={cn("h-1.5 w-1.5 shrink-0 rounded-full", DOT[tone])} />
        </Tooltip>
        <span className="ml-auto flex shrink-0 items-center gap-1 pr-1 text-[11px] text-muted-foreground group-focus-within/computer:hidden group-hover/computer:hidden">
          {pairing ? (
            <span className="text-warning">Needs pairing</span>
          ) : offline ? (
            "Offline"
          ) : waiting > 0 ? (
            <>
              {waiting} <NeedsYouGlyph size={7} />
            </>
          ) : null}
        </span>
      </button>
      {!pairing && (
        <button
          type="button"
          aria-label={`New chat on ${machine.name}`}
          onClick={() => show_new_chat(app, machine.id)}
          className="hidden h-6 w-6 shrink-0 items-center justify-center rounded-md text-muted-foreground group-focus-within/computer:inline-flex group-hover/computer:inline-flex hover:bg-background"
        >
          <SquarePen size={13} aria-hidden />
        </button>
      )}
    </div>
  );

  return (
    <section data-computer={machine.id} aria-label={machine.name} className="flex flex-col">
      {naming && <HandleDialog session={naming} store={store} onClose={() => setNaming(null)} />}
      <ContextMenu>
        <ContextMenuTrigger asChild>{header}</ContextMenuTrigger>
        <ContextMenuContent>
          {!pairing && <ContextMenuItem onSelect={() => show_new_chat(app, machine.id)}>New chat</ContextMenuItem>}
          {machine.addresses.length >= 2 && <RouteItems machine={machine} />}
          <ContextMenuSeparator />
          <ContextMenuItem onSelect={() => app.openSettings("computer", machine.id)}>Computer settings…</ContextMenuItem>
        </ContextMenuContent>
      </ContextMenu>
      {/* On a line of its own, so that a short name never gives way to the chip and the state. */}
      {machine.addresses.length >= 2 && (
        <div className="flex pl-7">
          {machine.addresses.length >= 2 && <RouteChip machine={machine} />}
        </div>
      )}
      {(pairing || unreachable) && other && route && (
        <div className="flex flex-wrap items-center gap-1 px-6 text-[11px] text-muted-foreground">
          {address_label(machine, route)} {pairing ? "needs pairing" : "not reachable"} ·
          <button
            type="button"
            className="text-accent hover:underline"
            onClick={() => {
              app.selectRoute(machine.id, other.id);
              app.selectMachine(machine.id);
            }}
          >
            Use {address_label(machine, other)}
          </button>
        </div>
      )}
      {!isFolded && pairing && !other && (
        <button type="button" onClick={() => app.openAdd(machine.id)} className="mx-6 my-1 text-left text-[12px] text-accent hover:underline">
          Pair again…
        </button>
      )}
      {!isFolded && !pairing && (
        <div className="flex flex-col pl-3">
          {loading && !offline ? (
            <div aria-label="Loading conversations" className="flex flex-col gap-2 px-2 py-2">
              {[70, 55, 80].map((w) => (
                <span key={w} className="h-2.5 animate-pulse rounded bg-muted" style={{ width: `${w}%` }} />
              ))}
            </div>
          ) : (
            shown.map((s) => (
              <ConversationRow
                key={s.id}
                session={s}
                ctx={ctx}
                current={selected && chat && s.id === openId}
                position={position(s)}
                desktop={presence(s)}
                onOpen={() => open(s.id)}
              />
            ))
          )}
          {sessions !== null && sessions.length === 0 && !offline && (
            <button type="button" onClick={() => show_new_chat(app, machine.id)} className="px-2 py-1 text-left text-[12px] text-muted-foreground hover:text-foreground">
              No conversations yet
            </button>
          )}
          {(hidden > 0 || expanded) && (
            <button type="button" onClick={() => setExpanded(!expanded)} className="px-2 py-1 text-left text-[12px] text-muted-foreground hover:text-foreground">
              {expanded ? "Show less" : `Show ${hidden} more`}
            </button>
          )}
          {expanded && selected && admin && <ArchivedSection ctx={ctx} listed={sessions?.length ?? 0} chat={chat} onOpen={open} />}
        </div>
      )}
    </section>
  );
}

/**
 * The selected computer's archived conversations, asked for while the section is open. A row
 * opens as the others do, leaving the Needs you view for the conversation.
 */
function ArchivedSection({ ctx, listed, chat, onOpen }: { ctx: RowContext; listed: number; chat: boolean; onOpen: (id: string) => void }) {
  const [open, setOpen] = useState(false);
  const archived = useQuery({
    queryKey: ["sessions-archived", ctx.baseUrl, listed],
    queryFn: async () => (await list_archived_sessions(ctx.baseUrl)) as Session[],
    enabled: open,
  });
  const rowCtx: RowContext = { ...ctx, desktops: false, nameAgent: undefined };
  return (
    <div className="flex flex-col">
      <button type="button" aria-expanded={open} onClick={() => setOpen(!open)} className="flex items-center gap-1.5 px-2 py-1 text-left text-[12px] text-muted-foreground hover:text-foreground">
        <Archive size={12} aria-hidden />
        Archived
      </button>
      {open &&
        (archived.data?.length === 0 ? (
          <span className="px-2 py-1 text-[12px] text-muted-foreground">Nothing archived</span>
        ) : (
          archived.data?.map((s) => (
            <ConversationRow key={s.id} session={{ ...s, archived: true }} ctx={rowCtx} current={chat && s.id === ctx.openId} desktop={null} onOpen={() => onOpen(s.id)} />
          ))
        ))}
    </div>
  );
}

