import { useEffect, useState } from "react";
import { X } from "lucide-react";
import { Button } from "../components/button";
import { IconButton } from "../components/icon-button";
import { cn } from "../components/cn";
import { byte_size } from "./paths";
import { last_finished, percent, transfer_queue, useSpeeds, type StartingUpload } from "./queue";
import { transfer_groups, TEXT, type FileTransfer, type TransferGroup } from "./transfer-queue";

export function speed_text(bytesPerSecond: number): string {
  return `${byte_size(Math.round(bytesPerSecond))}/s`;
}

/** Re-renders every second while something moves, so a stalled transfer's speed falls to zero. */
function useTick(active: boolean) {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setTick((n) => n + 1), 1_000);
    return () => clearInterval(timer);
  }, [active]);
}

function GroupRow({ group, speed, onError }: { group: TransferGroup; speed: number; onError: (text: string) => void }) {
  const queue = transfer_queue();
  const moving = group.status === "running" || group.status === "queued";
  const each = (act: (id: string) => unknown) => group.ids.forEach(act);
  const cancel = () =>
    Promise.all(group.ids.map((id) => queue.cancel(id))).catch((e: unknown) => onError(e instanceof Error ? e.message : String(e)));
  const title = group.count > 1 ? `${group.name} · ${group.count} files` : group.name;
  return (
    <li className="flex items-center gap-2 px-2 py-1 text-[13px]" aria-label={`${group.kind === "upload" ? "Upload" : "Download"} ${group.name}`}>
      <span aria-hidden className="w-4 text-center text-muted-foreground">
        {group.kind === "upload" ? "↑" : "↓"}
      </span>
      <span className="w-48 min-w-0 truncate" title={group.message}>
        {title}
      </span>
      <span className="flex min-w-0 flex-1 items-center gap-2">
        {moving ? (
          <progress
            aria-label={`Progress for ${group.name}`}
            className="h-1.5 min-w-0 flex-1 accent-accent"
            value={group.bytes}
            max={Math.max(group.size, 1)}
          />
        ) : (
          <span className={cn("min-w-0 flex-1 truncate", group.status === "failed" ? "text-danger" : "text-muted-foreground")}>
            {group.message ?? (group.status === "failed" ? "Failed" : "Paused")}
          </span>
        )}
      </span>
      {moving && group.message && <span className="max-w-40 truncate text-[12px] text-muted-foreground">{group.message}</span>}
      <span className="shrink-0 text-[12px] text-muted-foreground tabular-nums">
        {byte_size(group.bytes)} of {byte_size(group.size)}
        {group.status === "running" && ` · ${speed_text(speed)}`}
      </span>
      <span className="w-10 shrink-0 text-right tabular-nums">{percent(group.bytes, group.size)}%</span>
      {moving ? (
        <Button size="sm" variant="secondary" onClick={() => each((id) => queue.pause(id))}>
          Pause
        </Button>
      ) : (
        <Button size="sm" variant="secondary" onClick={() => each((id) => queue.resume(id))}>
          {group.status === "failed" ? "Retry" : "Continue"}
        </Button>
      )}
      <Button size="sm" variant="ghost" onClick={() => void cancel()}>
        Cancel
      </Button>
    </li>
  );
}

/** A folder upload still being walked: nothing to pause or cancel yet. */
function StartingRow({ entry }: { entry: StartingUpload }) {
  return (
    <li className="flex items-center gap-2 px-2 py-1 text-[13px]" aria-label={`Upload ${entry.name}`}>
      <span aria-hidden className="w-4 text-center text-muted-foreground">
        ↑
      </span>
      <span className="w-48 min-w-0 truncate">{entry.name}</span>
      <span className="min-w-0 flex-1 truncate text-muted-foreground">{TEXT.preparing}</span>
    </li>
  );
}

/** The computer's transfers: one row per folder or file, then the last finished one. */
export function TransferList({ records, starting = [], onError }: { records: FileTransfer[]; starting?: StartingUpload[]; onError: (text: string) => void }) {
  const groups = transfer_groups(records);
  const finished = last_finished(records);
  const speeds = useSpeeds(Object.fromEntries(groups.map((g) => [g.key, g.bytes])));
  useTick(groups.some((g) => g.status === "running"));
  if (groups.length === 0 && starting.length === 0 && !finished) return null;
  const queue = transfer_queue();
  return (
    <section aria-label="Transfers" className="max-h-44 shrink-0 overflow-auto rounded-lg border border-border">
      <ul>
        {groups.map((g) => (
          <GroupRow key={g.key} group={g} speed={speeds[g.key] ?? 0} onError={onError} />
        ))}
        {starting.map((e) => (
          <StartingRow key={e.path} entry={e} />
        ))}
      </ul>
      {finished && (
        <div className="flex items-center gap-2 px-2 py-1 text-[13px]">
          <span aria-hidden className="w-4 text-center text-success">
            ✓
          </span>
          <span className="min-w-0 flex-1 truncate">
            {finished.kind === "upload" ? "Uploaded" : "Downloaded"} {finished.groupName || finished.name}
          </span>
          <IconButton
            size="icon-sm"
            label="Dismiss"
            icon={<X size={14} />}
            onClick={() => records.filter((r) => r.status === "done").forEach((r) => queue.dismiss(r.id))}
          />
        </div>
      )}
    </section>
  );
}
