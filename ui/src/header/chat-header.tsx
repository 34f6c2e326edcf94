import { useEffect, useRef, useState } from "react";
import { deferred } from "../frame/deferred";
import { TitleEditor } from "../components/title-field";
import { Archive, MoreHorizontal, PanelRight, Pencil, Pin, PinOff, Square, Trash2 } from "lucide-react";
import type { ConversationStore } from "../conversations/store";
import type { Machine } from "../stores/app-state";
import { has_feature, useHealth } from "../daemon/health";
import { AgentBadge, RunningSpinner } from "../badges/badges";
import { agent_label } from "../badges/agents";
import { Button } from "../components/button";
import { Dialog } from "../components/dialog";
import { IconButton } from "../components/icon-button";
import { Menu, MenuContent, MenuItem, MenuSeparator, MenuTrigger } from "../components/menu";
import { useApp, useAppStore } from "../frame/context";
import { shortcut_label } from "../frame/shortcut";
import { ComputerStatusButton } from "./computer-status";
import { FilesButton } from "../files/files-button";
import { UsbEntry } from "../usb/usb-button";
import { collaborators, rename_commit, sync_line } from "./status";

// Shown only while an agent uses the screen.
const ScreenUseBanner = deferred(() => import("./screen-use-banner").then((m) => m.ScreenUseBanner));

/** How long a sync may run before the header admits to it. */
export const SYNC_INDICATOR_DELAY_MS = 300;

function SyncIndicator({ store }: { store: ConversationStore }) {
  const [late, setLate] = useState(false);
  const line = sync_line({ sync: store.sync, reachable: store.reachable, history: store.history, turns: store.tasks.length });
  const syncing = line.kind === "syncing";
  useEffect(() => {
    setLate(false);
    if (!syncing) return;
    const timer = setTimeout(() => setLate(true), SYNC_INDICATOR_DELAY_MS);
    return () => clearTimeout(timer);
  }, [syncing]);
  if (syncing) {
    return late ? (
      <span className="inline-flex items-center gap-1 text-[12px] text-muted-foreground" data-sync="syncing">
        <RunningSpinner size={10} /> Syncing…
      </span>
    ) : null;
  }
  if (line.kind === "offline") {
    return (
      <span className="text-[12px] text-muted-foreground" data-sync="offline">
        {line.text}
      </span>
    );
  }
  if (line.kind === "failed") {
    return (
      <span className="text-[12px] text-muted-foreground" data-sync="failed">
        {line.text}{" "}
        <Button variant="link" size="sm" className="h-auto" onClick={() => store.retrySync()}>
          Retry
        </Button>
      </span>
    );
  }
  return null;
}

type Confirm = "delete" | "archive" | null;

/** Title, sync state, agent and computer of the open conversation, and what can be done with it. */
export function ChatHeader({ store, machine }: { store: ConversationStore; machine: Machine }) {
  const app = useAppStore();
  const previewOpen = useApp((s) => s.previewOpen);
  const health = useHealth(machine);
  const admin = has_feature(health.data, "sessionAdmin");
  const [editing, setEditing] = useState(false);
  // Renaming from the menu: the menu must not take the focus back to its trigger as it closes,
  // or the new field loses it and commits at once.
  const renameFromMenu = useRef(false);
  const header = useRef<HTMLDivElement>(null);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const session = store.session && store.session.id === store.sessionId ? store.session : null;
  const listed = store.sessions.find((s) => s.id === store.sessionId);
  const title = session?.title ?? listed?.title ?? (store.loading ? "Loading…" : "New chat");
  const open = store.sessionId !== null;

  // Opening another conversation ends an edit in progress.
  useEffect(() => setEditing(false), [store.sessionId]);

  const commit = (typed: string | null) => {
    setEditing(false);
    if (typed === null || !store.sessionId) return;
    const next = rename_commit(typed, session?.title ?? listed?.title);
    if (next) void store.patchSession(store.sessionId, { title: next });
  };

  const runner = session?.runner ?? listed?.runner;
  const handle = session?.handle ?? listed?.handle;
  const others = collaborators(store.requests, store.sessionId, handle);
  const previewLabel = previewOpen ? "Hide side panel" : "Show side panel";
  const pinned = !!listed?.pinned;

  return (
    <div ref={header} className="flex min-w-0 flex-1 items-center gap-2" data-chat-header>
      <div className="flex min-w-0 flex-1 flex-col justify-center">
        <div className="flex min-w-0 items-center gap-2">
          {editing ? (
            <TitleEditor initial={session?.title ?? listed?.title ?? ""} onDone={commit} className="h-7 w-full max-w-[420px] text-[14px] font-semibold" />
          ) : (
            <h1
              className="truncate text-[14px] font-semibold"
              onDoubleClick={() => open && admin && setEditing(true)}
             
            >
              {title}
            </h1>
          )}
          <SyncIndicator store={store} />
        </div>
        <div className="flex min-w-0 items-center gap-1 text-[12px] text-muted-foreground">
          {open && (
            <>
              <AgentBadge runner={runner} size="small" />
              <span>{agent_label(runner)}</span>
              {handle && <span>· @{handle}</span>}
              {others.length > 0 && <span className="truncate">with {others.map((n) => `@${n}`).join(", ")}</span>}
              <span>·</span>
            </>
          )}
          <ComputerStatusButton machine={machine} />
        </div>
      </div>
      <ScreenUseBanner />
      <FilesButton />
      <UsbEntry />
      <IconButton
        label={previewLabel}
        shortcut={shortcut_label("B", true)}
        icon={<PanelRight size={16} />}
        aria-pressed={previewOpen}
        onClick={() => app.togglePreview()}
      />
      {open && (
        <Menu>
          <MenuTrigger asChild>
            <Button variant="ghost" size="icon" aria-label="Conversation menu">
              <MoreHorizontal size={16} />
            </Button>
          </MenuTrigger>
          <MenuContent
            align="end"
            onCloseAutoFocus={(event) => {
              if (!renameFromMenu.current) return;
              renameFromMenu.current = false;
              event.preventDefault();
              const field = header.current?.querySelector<HTMLInputElement>('input[aria-label="Conversation title"]');
              if (field && document.activeElement !== field) {
                field.focus();
                field.select();
              }
            }}
          >
            <MenuItem
              disabled={!admin}
              onSelect={() => {
                renameFromMenu.current = true;
                setEditing(true);
              }}
            >
              <Pencil size={14} /> Rename
            </MenuItem>
            <MenuItem disabled={!admin} onSelect={() => store.sessionId && void store.patchSession(store.sessionId, { pinned: !pinned })}>
              {pinned ? <PinOff size={14} /> : <Pin size={14} />} {pinned ? "Unpin" : "Pin"}
            </MenuItem>
            <MenuItem disabled={!admin} onSelect={() => setConfirm("archive")}>
              <Archive size={14} /> Archive…
            </MenuItem>
            <MenuItem onSelect={() => app.togglePreview()}>
              <PanelRight size={14} /> {previewLabel}
            </MenuItem>
            <MenuSeparator />
            <MenuItem disabled={!store.busy || store.cancelling} onSelect={() => void store.cancel()}>
              <Square size={14} /> Stop the agent
            </MenuItem>
            <MenuItem danger disabled={!admin || store.busy} onSelect={() => setConfirm("delete")}>
              <Trash2 size={14} /> Delete…
            </MenuItem>
          </MenuContent>
        </Menu>
      )}
      <ConfirmDialog
        kind={confirm}
        title={session?.title ?? listed?.title ?? ""}
        computer={machine.name}
        onClose={() => setConfirm(null)}
        onConfirm={() => {
          const id = store.sessionId;
          setConfirm(null);
          if (!id) return;
          if (confirm === "delete") void store.deleteSession(id);
          else void store.patchSession(id, { archived: true });
        }}
      />
    </div>
  );
}

function ConfirmDialog({
  kind,
  title,
  computer,
  onClose,
  onConfirm,
}: {
  kind: Confirm;
  title: string;
  computer: string;
  onClose: () => void;
  onConfirm: () => void;
}) {
  const text =
    kind === "delete"
      ? `“${title}” and its screenshots are removed from ${computer}. This cannot be undone.`
      : `“${title}” moves to Archived. Files and screenshots stay on ${computer}.`;
  return (
    <Dialog
      open={kind !== null}
      onOpenChange={(o) => !o && onClose()}
      title={kind === "delete" ? "Delete conversation?" : "Archive conversation?"}
      description={text}
      className="w-[400px]"
    >
      <div className="mt-4 flex justify-end gap-2">
        <Button variant="secondary" onClick={onClose}>
          Cancel
        </Button>
        <Button variant={kind === "delete" ? "danger" : "default"} onClick={onConfirm}>
          {kind === "delete" ? "Delete" : "Archive"}
        </Button>
      </div>
    </Dialog>
  );
}
