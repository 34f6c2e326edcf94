import { useState, type ReactNode } from "react";
import { Check, MoreHorizontal, Pin, Square } from "lucide-react";
import { useQueryClient } from "@tanstack/react-query";
import { AgentBadge, NeedsYouGlyph, RunningSpinner } from "../badges/badges";
import { format_relative } from "../badges/formats";
import { cn } from "../components/cn";
import { TitleEditor } from "../components/title-field";
import { toast } from "../components/toaster";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuTrigger,
  Menu,
  MenuContent,
  MenuItem,
  MenuSeparator,
  MenuTrigger,
} from "../components/menu";
import type { Session } from "../conversations/types";
import { ApiError } from "../daemon/client";
import { failure_text } from "../daemon/errors";
import { delete_desktop, seed_desktop } from "../daemon/requests";
import { rename_commit } from "../header/status";
import type { ConversationActions } from "./actions";
import { archive_text, CLOSE_DESKTOP_TEXT, delete_text, type Confirmation } from "./confirm";
import { desktops_query_key } from "./desktops";
import { status_label, type StatusTone } from "./rows";

export const NO_ADMIN = "Update qeld on this computer to manage conversations";
export const SEEDED = "New conversations start with this conversation's browser logins.";
export const BROWSER_RUNNING = "Close the browser in this conversation first";

/** What a row knows of its computer and of the conversation's place there. */
export interface RowContext {
  computer: string;
  baseUrl: string;
  admin: boolean;
  /** The computer offers per-conversation desktops (only ever for the selected one). */
  desktops: boolean;
  actions: ConversationActions;
  confirm: (confirmation: Confirmation) => void;
  /** The open conversation of a daemon with collaboration may get a handle; the row shows the entry. */
  nameAgent?: (session: Session) => void;
  openId?: string | null;
}

type Entry = { label: string; run?: () => void; disabled?: boolean; danger?: boolean } | "separator";


function menu_entries(session: Session, ctx: RowContext, desktop: "running" | "asleep" | null, startRename: () => void, refreshDesktops: () => void): Entry[] {
  if (!ctx.admin) return [{ label: NO_ADMIN, disabled: true }];
  const title = session.title ?? "";
  const entries: Entry[] = [{ label: "Rename", run: startRename }];
  const nameAgent = ctx.nameAgent;
  if (nameAgent && session.id === ctx.openId) entries.push({ label: session.handle ? "Change handle…" : "Set handle…", run: () => nameAgent(session) });
  if (!session.archived) entries.push({ label: session.pinned ? "Unpin" : "Pin", run: () => void ctx.actions.change(session.id, { pinned: !session.pinned }) });
  if (desktop && !session.archived) {
    entries.push(
      {
        label: "Close desktop…",
        run: () =>
          ctx.confirm({
            title: "Close desktop?",
            text: CLOSE_DESKTOP_TEXT,
            action: "Close desktop",
            run: () =>
              void delete_desktop(ctx.baseUrl, session.id).then(
                () => {
                  toast("Desktop closed");
                  refreshDesktops();
                },
                (error) => toast.error(failure_text(error, ctx.computer, "The desktop was not closed.")),
              ),
          }),
      },
      {
        label: "Use this browser profile for new conversations",
        run: () =>
          void seed_desktop(ctx.baseUrl, session.id).then(
            () => toast(SEEDED),
            (error) => toast.error(error instanceof ApiError && error.code === "browser_running" ? BROWSER_RUNNING : failure_text(error, ctx.computer, "Nothing was changed.")),
          ),
      },
      "separator",
    );
  }
  if (session.archived) entries.push({ label: "Unarchive", run: () => void ctx.actions.change(session.id, { archived: false }) });
  else
    entries.push({
      label: "Archive…",
      run: () =>
        ctx.confirm({
          title: "Archive conversation?",
          text: archive_text(title, ctx.computer, ctx.desktops),
          action: "Archive",
          run: () => void ctx.actions.change(session.id, { archived: true }),
        }),
    });
  entries.push("separator", {
    label: "Delete…",
    danger: true,
    disabled: !!session.activeTaskId,
    run: () =>
      ctx.confirm({
        title: "Delete conversation?",
        text: delete_text(title, ctx.computer, ctx.desktops),
        action: "Delete",
        danger: true,
        run: () => void ctx.actions.remove(session.id),
      }),
  });
  return entries;
}

const TONE_CLASS: Record<StatusTone, string> = {
  needs: "text-warning",
  working: "text-muted-foreground",
  queued: "text-muted-foreground",
  failed: "text-danger",
  stopped: "text-muted-foreground",
  done: "text-muted-foreground",
};

function StatusLine({ session, position }: { session: Session; position?: number }) {
  const { tone, text } = status_label(session, position);
  const glyph: Record<StatusTone, ReactNode> = {
    needs: <NeedsYouGlyph size={7} />,
    working: <RunningSpinner size={9} />,
    queued: <span aria-hidden className="inline-block h-2.5 w-2.5 rounded-full border border-dashed border-current" />,
    failed: null,
    stopped: <Square size={8} fill="currentColor" aria-hidden />,
    done: <Check size={10} strokeWidth={2.5} aria-hidden />,
  };
  const when = tone === "stopped" || tone === "done" ? format_relative(session.updatedAt) : "";
  return (
    <span data-status={tone} className={cn("flex min-w-0 items-center gap-1 text-[11px]", TONE_CLASS[tone])}>
      <span className="inline-flex shrink-0 items-center [&_[role=img]]:pointer-events-none">{glyph[tone]}</span>
      <span className="truncate">
        {tone === "failed" ? "✕ " : ""}
        {text}
        {when ? ` · ${when}` : ""}
        {session.handle ? ` · @${session.handle}` : ""}
      </span>
    </span>
  );
}

/** One conversation in a computer's list: badge, title, status; opens on a click, menu on a right click. */
export function ConversationRow({
  session,
  ctx,
  current,
  position,
  desktop,
  onOpen,
}: {
  session: Session;
  ctx: RowContext;
  current: boolean;
  position?: number;
  desktop: "running" | "asleep" | null;
  onOpen: () => void;
}) {
  const client = useQueryClient();
  const [renaming, setRenaming] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const title = session.title ?? "";
  if (renaming) {
    return (
      <TitleEditor
        initial={title}
        className="mx-1 h-8 w-full text-[13px]"
        onDone={(value) => {
          setRenaming(false);
          const next = value === null ? null : rename_commit(value, session.title);
          if (next !== null) void ctx.actions.change(session.id, { title: next });
        }}
      />
    );
  }
  const entries = menu_entries(session, ctx, desktop, () => setRenaming(true), () => void client.invalidateQueries({ queryKey: desktops_query_key(ctx.baseUrl) }));
  const dropdown = entries.map((e, i) =>
    e === "separator" ? (
      <MenuSeparator key={i} />
    ) : (
      <MenuItem key={i} onSelect={e.run} disabled={e.disabled} danger={e.danger}>
        {e.label}
      </MenuItem>
    ),
  );
  const context = entries.map((e, i) =>
    e === "separator" ? (
      <ContextMenuSeparator key={i} />
    ) : (
      <ContextMenuItem key={i} onSelect={e.run} disabled={e.disabled} danger={e.danger}>
        {e.label}
      </ContextMenuItem>
    ),
  );
  return (
    <ContextMenu>
      <ContextMenuTrigger asChild>
        <div data-session={session.id} className={cn("group/row relative flex items-center rounded-md hover:bg-muted", current && "bg-accent-soft")}>
          <button
            type="button"
            aria-current={current ? "page" : undefined}
            onClick={onOpen}
            onDoubleClick={() => ctx.admin && setRenaming(true)}
            className="flex min-w-0 flex-1 items-center gap-2 px-2 py-1.5 text-left outline-none focus-visible:ring-2 focus-visible:ring-accent"
          >
            <AgentBadge runner={session.runner} size="small" />
            <span className="flex min-w-0 flex-1 flex-col">
              <span className="flex min-w-0 items-center gap-1 text-[13px]">
                {session.pinned && <Pin size={11} role="img" aria-label="Pinned" className="shrink-0 text-muted-foreground" />}
                <span className="truncate">{title || "Untitled"}</span>
              </span>
              <StatusLine session={session} position={position} />
            </span>
          </button>
          {desktop && (
            <span
              title={desktop === "running" ? "Desktop running" : "Desktop asleep"}
              data-desktop={desktop}
              className={cn("mr-2 h-1.5 w-1.5 shrink-0 rounded-full group-hover/row:hidden", desktop === "running" ? "bg-success" : "bg-muted-foreground/50")}
            />
          )}
          <Menu open={menuOpen} onOpenChange={setMenuOpen}>
            <MenuTrigger
              aria-label="Conversation actions"
              className={cn(
                "mr-1 h-6 w-6 shrink-0 items-center justify-center rounded-md text-muted-foreground hover:bg-background",
                menuOpen ? "inline-flex" : "hidden group-focus-within/row:inline-flex group-hover/row:inline-flex",
              )}
            >
              <MoreHorizontal size={14} aria-hidden />
            </MenuTrigger>
            <MenuContent align="end">{dropdown}</MenuContent>
          </Menu>
        </div>
      </ContextMenuTrigger>
      <ContextMenuContent>{context}</ContextMenuContent>
    </ContextMenu>
  );
}
