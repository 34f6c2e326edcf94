import { useRef } from "react";
import { Store, useStore } from "../stores/store";
import { base_name } from "./paths";
import { TransferQueue, transfer_groups, type FileTransfer, type LocalItem, type TransferGroup } from "./transfer-queue";

// One queue for the whole window: transfers outlive the dialog that started them.

let queue: TransferQueue | null = null;

export function transfer_queue(): TransferQueue {
  if (!queue) queue = new TransferQueue();
  return queue;
}

export function useTransfers(): FileTransfer[] {
  return useStore(transfer_queue(), (records) => records);
}

/** A folder upload whose folder is being walked and whose empty folders are being created. */
export interface StartingUpload {
  machineId: string;
  base: string;
  path: string;
  name: string;
}

class StartingUploads extends Store<StartingUpload[]> {
  add(entry: StartingUpload): void {
    this.replace([...this.current, entry]);
  }
  remove(entry: StartingUpload): void {
    this.replace(this.current.filter((e) => e !== entry));
  }
}

// Kept beside the queue rather than in the dialog, so closing and reopening it still shows them.
const starting = new StartingUploads([]);

export function useStartingUploads(machineId: string, base: string): StartingUpload[] {
  const all = useStore(starting, (entries) => entries);
  return all.filter((e) => e.machineId === machineId && e.base === base);
}

/**
 * Enqueues an upload. A folder's files join the queue only after the walk and the folders are
 * done, which takes a while for a large tree: until then it shows as starting, and starting the
 * same folder again does nothing.
 */
export async function start_upload(machineId: string, base: string, item: LocalItem, remoteFolder: string): Promise<void> {
  if (!item.dir) return transfer_queue().enqueue_upload(machineId, base, item, remoteFolder);
  if (starting.state.some((e) => e.machineId === machineId && e.base === base && e.path === item.path)) return;
  const entry = { machineId, base, path: item.path, name: base_name(item.path) };
  starting.add(entry);
  try {
    await transfer_queue().enqueue_upload(machineId, base, item, remoteFolder);
  } finally {
    starting.remove(entry);
  }
}

/** A transfer belongs to a computer while it runs against that computer's current address. */
export function belongs_to(record: FileTransfer, machineId: string, base: string): boolean {
  return record.machineId === machineId && record.base === base;
}

export function groups_of(records: readonly FileTransfer[], machineId: string, base: string): TransferGroup[] {
  return transfer_groups(records.filter((r) => belongs_to(r, machineId, base)));
}

/** The done transfer with the latest finish time. */
export function last_finished(records: readonly FileTransfer[], kind?: FileTransfer["kind"]): FileTransfer | undefined {
  let best: FileTransfer | undefined;
  for (const r of records) {
    if (r.status !== "done" || (kind && r.kind !== kind)) continue;
    if (!best || (r.finishedAt ?? 0) >= (best.finishedAt ?? 0)) best = r;
  }
  return best;
}

/**
 * Bytes per second over the last few seconds for each key whose byte count is given, from samples
 * kept across renders. A key that stops moving for 5 s reads 0.
 */
export function useSpeeds(current: Record<string, number>): Record<string, number> {
  const samples = useRef(new Map<string, { t: number; bytes: number }[]>());
  const now = performance.now();
  const out: Record<string, number> = {};
  for (const [key, bytes] of Object.entries(current)) {
    const list = samples.current.get(key) ?? [];
    const last = list[list.length - 1];
    if (!last || last.bytes !== bytes) list.push({ t: now, bytes });
    // Keep one sample from before the window, so a slow chunk still gives a rate.
    while (list.length > 2 && now - list[1].t > 3_000) list.shift();
    samples.current.set(key, list);
    const first = list[0];
    const end = list[list.length - 1];
    out[key] = list.length > 1 && now - end.t < 5_000 ? ((end.bytes - first.bytes) * 1000) / (now - first.t) : 0;
  }
  for (const key of [...samples.current.keys()]) if (!(key in current)) samples.current.delete(key);
  return out;
}

/** Whole percent of a transfer done, for its progress bar and the Files button. */
export function percent(bytes: number, size: number): number {
  return size === 0 ? 0 : Math.floor((bytes * 100) / size);
}
