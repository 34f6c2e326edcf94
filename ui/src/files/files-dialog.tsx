import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { ArrowLeft, ArrowRight, ArrowUp, RotateCw } from "lucide-react";
import { Dialog } from "../components/dialog";
import { Button } from "../components/button";
import { IconButton } from "../components/icon-button";
import { TextField } from "../components/text-field";
import { ContextMenu, ContextMenuContent, ContextMenuItem, ContextMenuSeparator, ContextMenuTrigger } from "../components/menu";
import { cn } from "../components/cn";
import { ViewBoundary } from "../components/view-boundary";
import { log } from "../bridge/app-log";
import { useApp, useAppStore } from "../frame/context";
import { invoke, is_mac, shell_present } from "../bridge/shell";
import { daemon_json, json_body } from "../daemon/client";
import { has_feature, useHealth } from "../daemon/health";
import { base_url } from "../pairing/addresses";
import type { Machine } from "../stores/app-state";
import {
  base_name,
  byte_size,
  local_crumbs,
  local_join,
  local_parent,
  remote_crumbs,
  remote_join,
  remote_parent,
  remote_url_path,
  sort_entries,
  type Crumb,
  type PaneEntry,
} from "./paths";
import { belongs_to, last_finished, start_upload, transfer_queue, useStartingUploads, useTransfers } from "./queue";
import { TransferList } from "./transfer-list";
import { useFilesMachine } from "./files-machine";

interface RemoteListing {
  directory: string;
  entries: PaneEntry[];
}

interface LocalPlaces {
  home: string;
  downloads: string;
}

const FINISHED_SHOWN_MS = 4_000;
/** Said, as the conversations say it, when the computer's Health failed or was never read. */
const UNREACHABLE = "The computer is unreachable.";

function message_of(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function permission_text(error: string): string {
  if (!/not permitted|denied/i.test(error)) return error;
  const system = is_mac() ? "macOS" : "The system";
  return `${system} has not allowed Qel to open this folder. Allow it in System Settings → Privacy & Security → Files and Folders, then refresh.`;
}

/** A daemon's listing, read defensively: entries that cannot be shown are left out and logged. */
export function read_listing(body: unknown, where: string): RemoteListing {
  const record = body !== null && typeof body === "object" ? (body as Record<string, unknown>) : {};
  const list = (value: unknown): Record<string, unknown>[] =>
    Array.isArray(value) ? value.map((e) => (e !== null && typeof e === "object" ? (e as Record<string, unknown>) : {})) : [];
  const folders = list(record.folders);
  const files = list(record.files);
  const entries: PaneEntry[] = [
    ...folders.filter((f) => typeof f.name === "string").map((f) => ({ name: f.name as string, dir: true })),
    ...files
      .filter((f) => typeof f.name === "string" && typeof f.size === "number" && Number.isFinite(f.size))
      .map((f) => ({ name: f.name as string, dir: false, size: f.size as number })),
  ];
  const skipped = folders.length + files.length - entries.length;
  if (skipped > 0) log(`${where}: left out ${skipped} unreadable entr${skipped === 1 ? "y" : "ies"} of the file listing`, "error");
  if (record.directory !== undefined && typeof record.directory !== "string") log(`${where}: the file listing's folder is not a text`, "error");
  return { directory: typeof record.directory === "string" ? record.directory : "", entries: sort_entries(entries) };
}

/** Mounted for as long as a computer is selected, so its state and the finished-transfer timer outlive closing. */
export function FilesDialog() {
  const machine = useFilesMachine();
  if (!machine) return null;
  return <FilesForMachine key={machine.id} machine={machine} />;
}

function FilesForMachine({ machine }: { machine: Machine }) {
  const app = useAppStore();
  const open = useApp((s) => s.filesOpen);
  const base = base_url(machine);
  const records = useTransfers();
  const mine = useMemo(() => records.filter((r) => belongs_to(r, machine.id, base)), [records, machine.id, base]);
  useFinishedDismissal(mine);
  return (
    <Dialog
      open={open}
      onOpenChange={(next) => app.set({ filesOpen: next })}
      title="Files"
      description={`Move files between ${machine.name} and this computer.`}
      hideDescription
      className="flex h-[min(640px,88vh)] max-h-none w-[min(1040px,96vw)] max-w-none flex-col"
    >
      <ViewBoundary what="the files" resetKey={base}>
        <FilesContent machine={machine} base={base} open={open} />
      </ViewBoundary>
    </Dialog>
  );
}

/** Every finished transfer leaves the list 4 s after it finished. */
function useFinishedDismissal(mine: readonly { id: string; status: string; finishedAt?: number }[]) {
  useEffect(() => {
    const queue = transfer_queue();
    const timers = mine
      .filter((r) => r.status === "done")
      .map((r) => setTimeout(() => queue.dismiss(r.id), Math.max(0, (r.finishedAt ?? 0) + FINISHED_SHOWN_MS - Date.now())));
    return () => timers.forEach(clearTimeout);
  }, [mine]);
}

// The dialog unmounts its content while closed; the folders shown are kept per computer below.
function FilesContent({ machine, base, open }: { machine: Machine; base: string; open: boolean }) {
  const health = useHealth(machine);
  const transfers = has_feature(health.data, "fileTransfers");
  // A computer that needs pairing is not asked: its health may never come.
  if (health.isPending && health.fetchStatus !== "idle") return <p className="mt-4 text-muted-foreground">Loading…</p>;
  if (!transfers) {
    // Without a Health record nothing is known of its qeld: asking to update it would mislead.
    const unknown = health.data === undefined;
    return (
      <div className="flex min-h-0 flex-1 flex-col gap-2">
        <p className="mt-4 text-muted-foreground">{unknown ? UNREACHABLE : "Update qeld to a version with file transfers, then reconnect."}</p>
        {/* Transfers started before still belong to the computer: they can be paused or cancelled. */}
        <TransfersOnly machine={machine} base={base} />
      </div>
    );
  }
  if (!shell_present()) return <p className="mt-4 text-muted-foreground">Use the desktop app to move files.</p>;
  return <FilesPanes machine={machine} base={base} open={open} folders={has_feature(health.data, "fileFolders")} />;
}

function TransfersOnly({ machine, base }: { machine: Machine; base: string }) {
  const records = useTransfers();
  const mine = records.filter((r) => belongs_to(r, machine.id, base));
  const starting = useStartingUploads(machine.id, base);
  const [error, setError] = useState<string | null>(null);
  return (
    <>
      {error && (
        <p role="alert" className="text-[13px] text-danger">
          {error}
        </p>
      )}
      <TransferList records={mine} starting={starting} onError={setError} />
    </>
  );
}

interface PaneProps {
  title: string;
  crumbs: Crumb[];
  onCrumb: (path: string) => void;
  upDisabled: boolean;
  onUp: () => void;
  onRefresh: () => void;
  entries: PaneEntry[] | null;
  /** Shown instead of "Loading…" when the listing failed. */
  failure?: ReactNode;
  selected: string | null;
  onSelect: (name: string) => void;
  onOpen: (entry: PaneEntry) => void;
  empty: ReactNode;
  menu: (entry: PaneEntry) => ReactNode;
}

function Pane({ title, crumbs, onCrumb, upDisabled, onUp, onRefresh, entries, failure, selected, onSelect, onOpen, empty, menu }: PaneProps) {
  return (
    <section className="flex min-h-0 min-w-0 flex-1 flex-col rounded-lg border border-border" aria-label={title}>
      <header className="flex flex-col gap-1 border-b border-border px-2 py-1.5">
        <div className="flex items-center gap-1">
          <h3 className="min-w-0 flex-1 truncate text-[13px] font-semibold">{title}</h3>
          <IconButton size="icon-sm" label="Up one folder" icon={<ArrowUp size={14} />} disabled={upDisabled} onClick={onUp} />
          <IconButton size="icon-sm" label="Refresh" icon={<RotateCw size={14} />} onClick={onRefresh} />
        </div>
        <nav aria-label={`${title} folder`} className="flex min-w-0 flex-wrap items-center gap-1 text-[12px] text-muted-foreground">
          {crumbs.map((c, i) => (
            <span key={c.path} className="inline-flex items-center gap-1">
              {i > 0 && <span aria-hidden>›</span>}
              <button
                type="button"
                className={cn("max-w-40 truncate hover:underline", i === crumbs.length - 1 && "text-foreground")}
                onClick={() => onCrumb(c.path)}
              >
                {c.label}
              </button>
            </span>
          ))}
        </nav>
      </header>
      <div role="listbox" aria-label={`${title} files`} className="min-h-0 flex-1 overflow-auto p-1">
        {entries === null && failure ? (
          <div className="p-2 text-muted-foreground">{failure}</div>
        ) : entries === null ? (
          <p className="p-2 text-muted-foreground">Loading…</p>
        ) : entries.length === 0 ? (
          <div className="p-2 text-muted-foreground">{empty}</div>
        ) : (
          entries.map((entry) => (
            <ContextMenu key={entry.name}>
              <ContextMenuTrigger asChild>
                <div
                  role="option"
                  aria-selected={selected === entry.name}
                  tabIndex={0}
                  className={cn(
                    "flex cursor-default items-center gap-2 rounded-md px-2 py-1 text-[13px] outline-none focus-visible:ring-2 focus-visible:ring-ring",
                    selected === entry.name ? "bg-accent-soft" : "hover:bg-muted",
                  )}
                  onClick={() => onSelect(entry.name)}
                  onContextMenu={() => onSelect(entry.name)}
                  onDoubleClick={() => entry.dir && onOpen(entry)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter" && entry.dir) onOpen(entry);
                  }}
                >
                  <span className="min-w-0 flex-1 truncate">
                    {entry.name}
                    {entry.dir ? "/" : ""}
                  </span>
                  {!entry.dir && <span className="shrink-0 text-[12px] text-muted-foreground">{byte_size(entry.size ?? 0)}</span>}
                </div>
              </ContextMenuTrigger>
              <ContextMenuContent>{menu(entry)}</ContextMenuContent>
            </ContextMenu>
          ))
        )}
      </div>
    </section>
  );
}

function FilesPanes({ machine, base, open, folders }: { machine: Machine; base: string; open: boolean; folders: boolean }) {
  const state = useFilesState(machine, base, open);
  const { remote, local } = state;
  const records = useTransfers();
  const mine = records.filter((r) => belongs_to(r, machine.id, base));
  const queue = transfer_queue();
  const starting = useStartingUploads(machine.id, base);

  const selectedLocal = local.entries?.find((e) => e.name === local.selected);
  const selectedRemote = remote.entries?.find((e) => e.name === remote.selected);
  const can_upload = (entry: PaneEntry | undefined) =>
    !!entry &&
    local.folder !== null &&
    (!entry.dir || folders) &&
    (folders || remote.folder === "") &&
    !starting.some((s) => s.path === local_join(local.folder!, entry.name));

  const upload = (entry: PaneEntry | undefined) => {
    if (!entry || local.folder === null || !can_upload(entry)) return;
    const item = { path: local_join(local.folder, entry.name), dir: entry.dir, size: entry.size ?? 0 };
    start_upload(machine.id, base, item, remote.folder).catch((error) => report_error(machine.id, message_of(error)));
  };
  const download = (entry: PaneEntry | undefined) => {
    if (!entry || entry.dir || local.folder === null) return;
    queue.enqueue_download(machine.id, base, remote_join(remote.folder, entry.name), { name: entry.name, size: entry.size ?? 0 }, local.folder);
  };
  const reveal = (entry: PaneEntry) => {
    if (local.folder === null) return;
    invoke("local_reveal", { path: local_join(local.folder, entry.name) }).catch((error) => state.setError(message_of(error)));
  };

  const mac = is_mac();
  const localTitle = mac ? "This Mac" : "This computer";
  const places = local.places;
  const localEmpty = local.error ? (
    <>
      <span>{local.error}</span>
      {places && local.folder !== places.home && (
        <>
          {" "}
          <Button variant="link" onClick={() => state.openLocal(places.home)}>
            Go to Home
          </Button>
        </>
      )}
    </>
  ) : (
    "This folder is empty."
  );

  return (
    <div className="mt-3 flex min-h-0 flex-1 flex-col gap-2">
      <div className="flex min-h-0 flex-1 gap-2">
        <Pane
          title={machine.name}
          crumbs={remote_crumbs(remote.folder, remote.directory ? base_name(remote.directory) || remote.directory : "Shared folder")}
          onCrumb={(path) => state.openRemote(path)}
          upDisabled={remote.folder === ""}
          onUp={() => state.openRemote(remote_parent(remote.folder))}
          onRefresh={state.refreshRemote}
          entries={remote.entries}
          failure={
            remote.error && (
              <>
                <span>{remote.error}</span>{" "}
                <Button variant="link" onClick={state.refreshRemote}>
                  Retry
                </Button>
              </>
            )
          }
          selected={remote.selected}
          onSelect={state.selectRemote}
          onOpen={(entry) => folders && state.openRemote(remote_join(remote.folder, entry.name))}
          empty="No files yet. Upload one, or ask your agent to copy files here."
          menu={(entry) => (
            <>
              {entry.dir ? (
                <ContextMenuItem disabled={!folders} onSelect={() => state.openRemote(remote_join(remote.folder, entry.name))}>
                  Open
                </ContextMenuItem>
              ) : (
                <ContextMenuItem disabled={local.folder === null} onSelect={() => download(entry)}>
                  Download
                </ContextMenuItem>
              )}
              <ContextMenuItem disabled={!folders} onSelect={() => state.setRenaming(entry)}>
                Rename…
              </ContextMenuItem>
              <ContextMenuSeparator />
              <ContextMenuItem danger disabled={!folders} onSelect={() => state.setDeleting(entry)}>
                Delete…
              </ContextMenuItem>
            </>
          )}
        />
        <div className="flex shrink-0 flex-col items-stretch justify-center gap-2">
          <Button variant="secondary" title="Upload the selected item to the computer" disabled={!can_upload(selectedLocal)} onClick={() => upload(selectedLocal)}>
            <ArrowLeft size={14} /> Upload
          </Button>
          <Button
            variant="secondary"
            title="Download the selected file to this folder"
            disabled={!selectedRemote || selectedRemote.dir || local.folder === null}
            onClick={() => download(selectedRemote)}
          >
            Download <ArrowRight size={14} />
          </Button>
        </div>
        <Pane
          title={localTitle}
          crumbs={local.folder !== null && places ? local_crumbs(local.folder, places.home) : []}
          onCrumb={(path) => state.openLocal(path)}
          upDisabled={local.folder === null || local_parent(local.folder) === null}
          onUp={() => {
            const parent = local.folder === null ? null : local_parent(local.folder);
            if (parent !== null) state.openLocal(parent);
          }}
          onRefresh={state.refreshLocal}
          entries={local.entries}
          failure={
            local.placesError && (
              <>
                <span>{local.placesError}</span>{" "}
                <Button variant="link" onClick={state.refreshLocal}>
                  Retry
                </Button>
              </>
            )
          }
          selected={local.selected}
          onSelect={state.selectLocal}
          onOpen={(entry) => local.folder !== null && state.openLocal(local_join(local.folder, entry.name))}
          empty={localEmpty}
          menu={(entry) => (
            <>
              {entry.dir && <ContextMenuItem onSelect={() => local.folder !== null && state.openLocal(local_join(local.folder, entry.name))}>Open</ContextMenuItem>}
              <ContextMenuItem disabled={!can_upload(entry)} onSelect={() => upload(entry)}>
                Upload
              </ContextMenuItem>
              <ContextMenuItem onSelect={() => reveal(entry)}>{mac ? "Show in Finder" : "Show in folder"}</ContextMenuItem>
            </>
          )}
        />
      </div>
      {!folders && <p className="text-[12px] text-muted-foreground">Update qeld to upload folders and to rename or delete files here.</p>}
      {state.error && (
        <p role="alert" className="text-[13px] text-danger">
          {state.error}
        </p>
      )}
      <TransferList records={mine} starting={starting} onError={state.setError} />
      <RenameDialog
        entry={state.renaming}
        onClose={() => state.setRenaming(null)}
        onRename={async (entry, newName) => {
          await daemon_json(base, `/files/${remote_url_path(remote_join(remote.folder, entry.name))}/rename`, json_body("POST", { newName }));
          state.selectRemote(newName);
          state.refreshRemote();
        }}
      />
      <DeleteDialog
        entry={state.deleting}
        onClose={() => state.setDeleting(null)}
        onDelete={(entry) => {
          state.setDeleting(null);
          daemon_json(base, `/files/${remote_url_path(remote_join(remote.folder, entry.name))}`, { method: "DELETE" })
            .then(() => {
              state.selectRemote(null);
              state.refreshRemote();
            })
            .catch((error) => state.setError(message_of(error)));
        }}
      />
    </div>
  );
}

interface FilesState {
  remote: { folder: string; directory: string | null; entries: PaneEntry[] | null; selected: string | null; error: string | null };
  local: { places: LocalPlaces | null; placesError: string | null; folder: string | null; entries: PaneEntry[] | null; selected: string | null; error: string | null };
  error: string | null;
  renaming: PaneEntry | null;
  deleting: PaneEntry | null;
}

// Kept per computer while the window runs, so closing and reopening the dialog keeps the folders.
const kept = new Map<string, { base: string; remoteFolder: string; localFolder: string | null; places: LocalPlaces | null }>();

// A folder upload reads the whole tree and creates folders before its files join the queue, so it
// may fail after the dialog was closed: the error then waits here for the dialog's next opening.
const missed = new Map<string, string>();
const error_lines = new Map<string, (text: string) => void>();

function report_error(machineId: string, text: string): void {
  const line = error_lines.get(machineId);
  if (line) line(text);
  else missed.set(machineId, text);
}

function useFilesState(machine: Machine, base: string, open: boolean) {
  const keep = kept.get(machine.id);
  const sameBase = keep?.base === base;
  const [remoteFolder, setRemoteFolder] = useState(sameBase ? keep!.remoteFolder : "");
  const [remoteListing, setRemoteListing] = useState<RemoteListing | null>(null);
  const [remoteSelected, selectRemote] = useState<string | null>(null);
  const [remoteError, setRemoteError] = useState<string | null>(null);
  const [places, setPlaces] = useState<LocalPlaces | null>(keep?.places ?? null);
  const [localFolder, setLocalFolder] = useState<string | null>(keep?.localFolder ?? null);
  const [localEntries, setLocalEntries] = useState<PaneEntry[] | null>(null);
  const [localSelected, selectLocal] = useState<string | null>(null);
  const [localError, setLocalError] = useState<string | null>(null);
  const [placesError, setPlacesError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<PaneEntry | null>(null);
  const [deleting, setDeleting] = useState<PaneEntry | null>(null);
  const [remoteTick, setRemoteTick] = useState(0);
  const [localTick, setLocalTick] = useState(0);

  const records = useTransfers();
  const mine = records.filter((r) => belongs_to(r, machine.id, base));
  const finishedUploads = mine.filter((r) => r.kind === "upload" && r.status === "done").length;
  const finishedDownloads = mine.filter((r) => r.kind === "download" && r.status === "done").length;
  const lastDownload = last_finished(mine, "download");

  useEffect(() => {
    kept.set(machine.id, { base, remoteFolder, localFolder, places });
  }, [machine.id, base, remoteFolder, localFolder, places]);

  useEffect(() => {
    const waiting = missed.get(machine.id);
    missed.delete(machine.id);
    if (waiting !== undefined) setError(waiting);
    error_lines.set(machine.id, setError);
    return () => {
      if (error_lines.get(machine.id) === setError) error_lines.delete(machine.id);
    };
  }, [machine.id]);

  // A new address is another view of the shared folder: start again at its root.
  const [shownBase, setShownBase] = useState(base);
  if (shownBase !== base) {
    setShownBase(base);
    setRemoteFolder("");
    selectRemote(null);
  }

  useEffect(() => {
    if (!open) return;
    let live = true;
    const query = remoteFolder === "" ? "" : `?path=${encodeURIComponent(remoteFolder)}`;
    daemon_json<unknown>(base, `/files${query}`)
      .then((body) => {
        if (!live) return;
        setRemoteListing(read_listing(body, base));
        setRemoteError(null);
      })
      .catch((e) => {
        if (!live) return;
        // The pane says so too, with a retry: an old listing or "Loading…" would look current.
        setRemoteListing(null);
        setRemoteError(message_of(e));
        setError(message_of(e));
      });
    return () => {
      live = false;
    };
  }, [open, base, remoteFolder, finishedUploads, remoteTick]);

  // Read again on Refresh while unknown: a refusal may have been lifted meanwhile.
  useEffect(() => {
    if (!open || places) return;
    let live = true;
    setPlacesError(null);
    invoke<LocalPlaces>("local_places")
      .then((p) => {
        if (!live) return;
        setPlaces(p);
        setLocalFolder((folder) => folder ?? p.downloads);
      })
      .catch((e) => {
        if (!live) return;
        setPlacesError(message_of(e));
        setError(message_of(e));
      });
    return () => {
      live = false;
    };
  }, [open, places, localTick]);

  useEffect(() => {
    if (!open || localFolder === null) return;
    let live = true;
    invoke<{ name: string; size: number; dir: boolean }[]>("local_list", { path: localFolder })
      .then((list) => {
        if (!live) return;
        setLocalEntries(sort_entries(list.map((e) => ({ name: e.name, dir: e.dir, size: e.size }))));
        setLocalError(null);
      })
      .catch((e) => {
        if (!live) return;
        setLocalEntries([]);
        setLocalError(permission_text(message_of(e)));
      });
    return () => {
      live = false;
    };
  }, [open, localFolder, finishedDownloads, localTick]);

  // A download that just landed in the folder shown becomes the selection there.
  const landed = lastDownload?.localPath;
  useEffect(() => {
    if (!landed || localFolder === null) return;
    const name = base_name(landed);
    if (local_join(localFolder, name) === landed) selectLocal(name);
  }, [landed, localFolder]);

  const openRemote = useCallback((path: string) => {
    setRemoteFolder(path);
    setRemoteListing(null);
    setRemoteError(null);
    selectRemote(null);
  }, []);
  const openLocal = useCallback((path: string) => {
    setLocalFolder(path);
    setLocalEntries(null);
    selectLocal(null);
    setLocalError(null);
  }, []);

  return {
    remote: {
      folder: remoteFolder,
      directory: remoteListing?.directory ?? null,
      entries: remoteListing?.entries ?? null,
      selected: remoteSelected,
      error: remoteError,
    },
    local: { places, placesError, folder: localFolder, entries: localEntries, selected: localSelected, error: localError },
    error,
    renaming,
    deleting,
    setError,
    setRenaming,
    setDeleting,
    selectRemote,
    selectLocal,
    openRemote,
    openLocal,
    refreshRemote: () => {
      setError(null);
      setRemoteError(null);
      setRemoteTick((n) => n + 1);
    },
    refreshLocal: () => setLocalTick((n) => n + 1),
  } satisfies FilesState & Record<string, unknown>;
}

function RenameDialog({ entry, onClose, onRename }: { entry: PaneEntry | null; onClose: () => void; onRename: (entry: PaneEntry, newName: string) => Promise<void> }) {
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [shown, setShown] = useState<PaneEntry | null>(null);
  if (entry !== shown) {
    setShown(entry);
    setText(entry?.name ?? "");
    setError(null);
  }
  if (!entry) return null;
  const trimmed = text.trim();
  const allowed = trimmed !== "" && trimmed !== entry.name && !busy;
  const submit = async () => {
    if (!allowed) return;
    setBusy(true);
    try {
      await onRename(entry, trimmed);
      onClose();
    } catch (e) {
      setError(message_of(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      onOpenChange={(next) => !next && onClose()}
      title={`Rename ${entry.dir ? "folder" : "file"}`}
      description="A new name in the same folder."
      hideDescription
      className="w-[min(420px,92vw)] max-w-none"
    >
      <form
        className="mt-3 flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="flex flex-col gap-1 text-[13px]">
          New name
          <TextField
            value={text}
            autoFocus
            onChange={(e) => setText(e.target.value)}
            onFocus={(e) => {
              // After the dialog's own focus handling, which selects the whole text.
              const field = e.currentTarget;
              const dot = entry.name.lastIndexOf(".");
              setTimeout(() => (!entry.dir && dot > 0 ? field.setSelectionRange(0, dot) : field.select()));
            }}
          />
        </label>
        {error && (
          <p role="alert" className="text-[13px] text-danger">
            {error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <Button variant="secondary" onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" disabled={!allowed}>
            Rename
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function DeleteDialog({ entry, onClose, onDelete }: { entry: PaneEntry | null; onClose: () => void; onDelete: (entry: PaneEntry) => void }) {
  if (!entry) return null;
  return (
    <Dialog
      open
      onOpenChange={(next) => !next && onClose()}
      title={entry.dir ? `Delete ${entry.name} and everything in it?` : `Delete ${entry.name}?`}
      description="It is removed from the computer and cannot be restored."
      className="w-[min(420px,92vw)] max-w-none"
      closeButton={false}
    >
      <div className="mt-4 flex justify-end gap-2">
        <Button variant="secondary" onClick={onClose}>
          Cancel
        </Button>
        <Button variant="danger" onClick={() => onDelete(entry)}>
          Delete
        </Button>
      </div>
    </Dialog>
  );
}

