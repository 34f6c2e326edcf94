import type { DetailedError, HttpRequest, HttpResponse, HttpStack } from "tus-js-client";
import { api_error, auth_headers, daemon_fetch, daemon_json, json_body, UnauthorizedError } from "../daemon/client";
import { error_from_body } from "../daemon/errors";
import { invoke as shell_invoke } from "../bridge/shell";
import { log as app_log, type LogKind } from "../bridge/app-log";
import { page_storage, type KeyValueStorage } from "../stores/persistence";
import { Store } from "../stores/store";
import { check_upload_location, upload_collection, InvalidLocationError } from "./location";
import { base_name, remote_join, remote_url_path } from "./paths";

export type TransferKind = "upload" | "download";
export type TransferStatus = "queued" | "running" | "paused" | "failed" | "done";

export interface FileTransfer {
  id: string;
  machineId: string;
  base: string;
  kind: TransferKind;
  name: string;
  remotePath: string;
  source?: string;
  localDir?: string;
  size: number;
  sha256: string;
  bytes: number;
  status: TransferStatus;
  url?: string;
  uploaded?: boolean;
  etag?: string;
  message?: string;
  group?: string;
  groupName?: string;
  localPath?: string;
  finishedAt?: number;
  /**
   * Cancelled, or its computer removed: out of the list and never started again, but kept in the
   * stored list until its staged copy is discarded, so a quit before that cannot orphan the copy.
   */
  ended?: boolean;
}

export interface TransferGroup {
  key: string;
  ids: string[];
  kind: TransferKind;
  name: string;
  count: number;
  bytes: number;
  size: number;
  status: TransferStatus;
  message?: string;
}

export interface LocalItem {
  path: string;
  dir: boolean;
  size: number;
}

export interface WalkResult {
  files: { path: string; rel: string; size: number }[];
  folders: string[];
}

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export const TRANSFERS_KEY = "qel.fileTransfers.v2";
export const CHUNK_SIZE = 4_194_304;
/** Ranged GETs of one download on their way at once. */
const GETS_IN_FLIGHT = 2;
export const MAX_RUNNING = 2;
export const RETRY_DELAYS = [0, 1_000, 3_000];
/** How long a cancel waits for the daemon to delete an unfinished upload before it lets go. */
export const DELETE_TIMEOUT_MS = 5_000;

export const TEXT = {
  preparing: "Preparing…",
  verifyingUpload: "Verifying upload…",
  verifyingDownload: "Verifying download…",
  localCopyChanged: "Local upload copy is missing or changed. Cancel and select the file again.",
  uploadVerification: "Upload verification failed",
  badFileInfo: "Invalid file information from qeld",
  changedBeforeResume: "Remote file changed. Cancel and download the new version.",
  changedDuring: "Remote file changed. Cancel this download and download the new version.",
  badRange: "qeld returned an invalid download range",
  badChunkSize: "Invalid download size",
  shortChunk: "Incomplete download chunk; retry to continue",
  checksum: "Download checksum mismatch. Cancel and download again.",
  noFolder: "No folder to save the download in",
} as const;

class AbortedError extends Error {
  constructor() {
    super("Paused");
    this.name = "AbortError";
  }
}

function abort_check(signal: AbortSignal): void {
  if (signal.aborted) throw new AbortedError();
}

/**
 * The work's answer, or an abort error as soon as the signal fires. A native command cannot be
 * stopped, but the run need not wait for it: a digest of a large file takes minutes.
 */
function unless_aborted<T>(work: Promise<T>, signal: AbortSignal): Promise<T> {
  if (signal.aborted) {
    work.catch(() => {});
    return Promise.reject(new AbortedError());
  }
  return new Promise<T>((resolve, reject) => {
    const stop = () => reject(new AbortedError());
    signal.addEventListener("abort", stop, { once: true });
    work.then(resolve, reject).finally(() => signal.removeEventListener("abort", stop));
  });
}

const TRANSFER_ID = /^[0-9a-f-]{32,36}$/;
const SHA256 = /^[0-9a-f]{64}$/;

/** A lower-case canonical UUID, which is also the name of the transfer's staged file. */
export function new_transfer_id(): string {
  const c = globalThis.crypto;
  if (typeof c.randomUUID === "function") {
    try {
      return c.randomUUID();
    } catch {
      // some web views refuse randomUUID outside secure contexts; random values still work
    }
  }
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** The stored list: unreadable text gives none, bad records are dropped, nothing comes back running. */
export function restore_transfers(storage: KeyValueStorage | null): FileTransfer[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(storage?.getItem(TRANSFERS_KEY) ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed
    .filter(
      (r): r is FileTransfer =>
        typeof r === "object" &&
        r !== null &&
        typeof r.id === "string" &&
        TRANSFER_ID.test(r.id) &&
        typeof r.base === "string" &&
        typeof r.machineId === "string",
    )
    .map((r) => {
      if (r.ended || (r.status !== "running" && r.status !== "queued" && r.status !== "paused")) return r;
      // A step text such as "Verifying upload…" named work that stopped with the last run.
      const { message: _step, ...rest } = r;
      return { ...rest, status: "paused" };
    });
}

const STATUS_ORDER: TransferStatus[] = ["failed", "running", "queued", "paused", "done"];

/** The unfinished records, one group per folder upload (or per lone file), in order of first appearance. */
export function transfer_groups(records: readonly FileTransfer[]): TransferGroup[] {
  const groups = new Map<string, FileTransfer[]>();
  for (const r of records) {
    if (r.status === "done") continue;
    const key = r.group || r.id;
    const members = groups.get(key);
    if (members) members.push(r);
    else groups.set(key, [r]);
  }
  return [...groups].map(([key, members]) => {
    const first = members[0];
    const statuses = new Set(members.map((m) => m.status));
    return {
      key,
      ids: members.map((m) => m.id),
      kind: first.kind,
      name: first.groupName || first.name,
      count: members.length,
      bytes: members.reduce((n, m) => n + m.bytes, 0),
      size: members.reduce((n, m) => n + m.size, 0),
      status: STATUS_ORDER.find((s) => statuses.has(s)) ?? "done",
      message: members.find((m) => m.message)?.message,
    };
  });
}

/** The file's address on the daemon: /files/ and the encoded shared-folder path. */
export function file_url(base: string, remotePath: string): string {
  return `${base.replace(/\/+$/, "")}/files/${remote_url_path(remotePath)}`;
}

function error_message(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** Turns the upload client's wrapped error back into the error that caused it. */
function upload_failure(error: Error | DetailedError): Error {
  const detailed = error as DetailedError;
  if (detailed.causingError) return detailed.causingError;
  const response = detailed.originalResponse;
  if (response) return failure_of(response.getBody(), response.getStatus());
  return error;
}

function failure_of(text: string, status: number): Error {
  let body: unknown = {};
  try {
    body = JSON.parse(text);
  } catch {
    // not JSON: the status alone names the failure
  }
  return error_from_body(body, status);
}

function should_retry(error: DetailedError): boolean {
  const cause = error.causingError;
  if (cause instanceof UnauthorizedError || cause instanceof InvalidLocationError || cause instanceof AbortedError) return false;
  const response = error.originalResponse;
  if (!response) return true;
  const status = response.getStatus();
  return status >= 500 || status === 409;
}

/** Chunks of a staged copy, each next one read while the one before it is being sent. */
function staged_chunks(invoke: Invoke, id: string, size: number, signal: AbortSignal) {
  let ahead: { start: number; length: number; bytes: Promise<ArrayBuffer> } | null = null;
  const read = (start: number, length: number) => {
    const bytes = invoke<ArrayBuffer>("transfer_read", { id, offset: start, length });
    // A read that is never used (a pause, another offset from the daemon) fails unobserved.
    bytes.catch(() => {});
    return { start, length, bytes };
  };
  return {
    size,
    close: () => {
      ahead = null;
    },
    slice: async (start: number, end: number) => {
      const length = Math.min(end, size) - start;
      const current = ahead && ahead.start === start && ahead.length === length ? ahead : read(start, length);
      ahead = null;
      const bytes = await current.bytes;
      // A cancel may have discarded the staged copy while this read was on its way; reading
      // ahead then would touch a copy that is gone.
      abort_check(signal);
      if (end < size) ahead = read(end, Math.min(end + CHUNK_SIZE, size) - end);
      // A Blob, which the client reads the size of; the web view also sends one faster than the
      // bytes themselves (measured: 4 MiB in about half the time).
      return { value: new Blob([bytes]), done: end >= size };
    },
  };
}

/** "qel-fetch": every request of the upload client goes through daemon_fetch, inside the collection. */
class QelFetchStack implements HttpStack {
  constructor(
    private base: string,
    private signal: AbortSignal,
  ) {}
  getName() {
    return "qel-fetch";
  }
  createRequest(method: string, url: string): HttpRequest {
    return new QelFetchRequest(this.base, method, url, this.signal);
  }
}

class QelFetchRequest implements HttpRequest {
  private headers: Record<string, string> = {};
  private controller = new AbortController();
  constructor(
    private base: string,
    private method: string,
    private url: string,
    outer: AbortSignal,
  ) {
    outer.addEventListener("abort", () => this.controller.abort(), { once: true });
  }
  getMethod() {
    return this.method;
  }
  getURL() {
    return this.url;
  }
  setHeader(name: string, value: string) {
    this.headers[name] = value;
  }
  getHeader(name: string) {
    return this.headers[name];
  }
  setProgressHandler() {
    // progress is counted per accepted chunk, not per byte sent
  }
  async send(body?: Blob | null): Promise<HttpResponse> {
    const url = check_upload_location(this.base, this.url, this.method === "POST");
    const response = await daemon_fetch(this.base, url, {
      method: this.method,
      headers: this.headers,
      body: body ?? null,
      signal: this.controller.signal,
    });
    const text = await response.text();
    // The client takes any failed offset request as "cannot resume" and creates a new upload,
    // leaving the old one behind. A daemon's passing trouble is raised as a failure instead, so the
    // retry rule applies and the same upload continues.
    if (this.method === "HEAD" && response.status >= 500) throw failure_of(text, response.status);
    return {
      getStatus: () => response.status,
      getHeader: (name: string) => response.headers.get(name) ?? undefined,
      getBody: () => text,
      getUnderlyingObject: () => response,
    };
  }
  async abort() {
    this.controller.abort();
  }
  getUnderlyingObject() {
    return null;
  }
}

type Patch = Partial<FileTransfer>;

interface Running {
  controller: AbortController;
  settled: Promise<void>;
}

export interface QueueOptions {
  storage?: KeyValueStorage | null;
  invoke?: Invoke;
  now?: () => number;
  log?: (text: string, kind?: LogKind) => void;
  deleteTimeoutMs?: number;
}

/**
 * Uploads and downloads of whole files between this computer and paired computers' shared
 * folders, two at a time, each resumable from what was already staged or accepted and verified by
 * SHA-256 at the end. The list survives restarts in web storage.
 */
export class TransferQueue extends Store<FileTransfer[]> {
  private storage: KeyValueStorage | null;
  private invoke: Invoke;
  private now: () => number;
  private log: (text: string, kind?: LogKind) => void;
  private deleteTimeoutMs: number;
  private running = new Map<string, Running>();
  /**
   * Records taken off the list by a cancel or a computer's removal whose staged copy is not
   * discarded yet. They stay in storage until it is; meanwhile a run that has not settled still
   * updates them (an upload URL learned, "done"), so the cancel knows what to clean up.
   */
  private ended = new Map<string, FileTransfer>();
  /** How often each computer's transfers were ended, so a folder enqueue in flight knows to drop its files. */
  private endings = new Map<string, number>();

  constructor(options: QueueOptions = {}) {
    const storage = options.storage === undefined ? page_storage() : options.storage;
    const restored = restore_transfers(storage);
    super(restored.filter((r) => !r.ended));
    for (const r of restored) if (r.ended) this.ended.set(r.id, r);
    this.storage = storage;
    this.invoke = options.invoke ?? shell_invoke;
    this.now = options.now ?? Date.now;
    this.log = options.log ?? app_log;
    this.deleteTimeoutMs = options.deleteTimeoutMs ?? DELETE_TIMEOUT_MS;
  }

  get records(): FileTransfer[] {
    return this.current;
  }

  find(id: string): FileTransfer | undefined {
    return this.current.find((r) => r.id === id);
  }

  is_running(id: string): boolean {
    return this.running.has(id);
  }

  /** Stores the list with the ended records that still wait for their discard. */
  private store(list: FileTransfer[]): void {
    try {
      this.storage?.setItem(TRANSFERS_KEY, JSON.stringify([...list, ...this.ended.values()]));
    } catch {
      // storage full or refused: the list still works for this run
    }
  }

  private write(next: FileTransfer[]): void {
    this.store(next);
    this.replace(next);
  }

  private update(id: string, patch: Patch): void {
    const ended = this.ended.get(id);
    if (ended) {
      this.ended.set(id, { ...ended, ...patch });
      this.store(this.current);
      return;
    }
    if (!this.find(id)) return;
    this.write(this.current.map((r) => (r.id === id ? { ...r, ...patch } : r)));
  }

  private append(records: FileTransfer[]): void {
    this.write([...this.current, ...records]);
    this.pump();
  }

  private endings_of(machineId: string, base: string): number {
    return (this.endings.get(machineId) ?? 0) + (this.endings.get(`${machineId} ${base}`) ?? 0);
  }

  async enqueue_upload(machineId: string, base: string, item: LocalItem, remoteFolder: string): Promise<void> {
    const fresh = { machineId, base, kind: "upload" as const, sha256: "", bytes: 0, status: "queued" as const };
    if (!item.dir) {
      const remotePath = remote_join(remoteFolder, base_name(item.path));
      this.append([{ ...fresh, id: new_transfer_id(), name: base_name(remotePath), remotePath, source: item.path, size: item.size }]);
      return;
    }
    // The walk and the folders take a while; the computer or this address may be removed meanwhile.
    const endings = this.endings_of(machineId, base);
    const ended = () => {
      if (this.endings_of(machineId, base) === endings) return false;
      this.log(`${base_name(item.path)}: not uploaded, its computer's transfers were ended while the folder was read`);
      return true;
    };
    const walk = await this.invoke<WalkResult>("local_walk", { path: item.path });
    if (ended()) return;
    for (const folder of walk.folders) {
      if (walk.files.some((f) => f.rel.startsWith(folder + "/"))) continue;
      await daemon_json(base, "/file-folders", json_body("POST", { path: remote_join(remoteFolder, folder) }));
      if (ended()) return;
    }
    const group = new_transfer_id();
    const groupName = base_name(item.path);
    this.append(
      walk.files.map((f) => {
        const remotePath = remote_join(remoteFolder, f.rel);
        return { ...fresh, id: new_transfer_id(), name: base_name(remotePath), remotePath, source: f.path, size: f.size, group, groupName };
      }),
    );
  }

  enqueue_download(machineId: string, base: string, remotePath: string, file: { name: string; size: number }, localDir: string): void {
    this.append([
      { id: new_transfer_id(), machineId, base, kind: "download", name: file.name, remotePath, localDir, size: file.size, sha256: "", bytes: 0, status: "queued" },
    ]);
  }

  resume(id: string): void {
    const record = this.find(id);
    if (!record || this.running.has(id) || record.status === "done") return;
    this.update(id, { status: "queued", message: undefined });
    this.pump();
  }

  pause(id: string): void {
    const run = this.running.get(id);
    if (run) run.controller.abort();
    else if (this.find(id)?.status === "queued") this.update(id, { status: "paused" });
  }

  /**
   * Takes a transfer off the list at once, stops its run, then deletes its unfinished upload on
   * the daemon (best effort: an unreachable computer must not keep the transfer) and discards its
   * staged copy. A discard that fails is done again at the next start.
   */
  async cancel(id: string): Promise<void> {
    const record = this.take_out((r) => r.id === id)[0];
    if (!record) return;
    const run = this.running.get(id);
    if (run) {
      run.controller.abort();
      await run.settled;
    }
    await this.delete_upload(this.ended.get(id) ?? record);
    await this.discard(id);
  }

  /**
   * Ends every transfer of a computer that is being removed: each unfinished upload is deleted on
   * its daemon now, while this device's token still works there, and the staged copies are
   * discarded once their runs have stopped. Resolves when the daemons have answered or timed out.
   * With a base, only the transfers made on that address of the computer end.
   */
  async remove_machine(machineId: string, base?: string): Promise<void> {
    const key = base === undefined ? machineId : `${machineId} ${base}`;
    this.endings.set(key, (this.endings.get(key) ?? 0) + 1);
    const records = this.take_out((r) => r.machineId === machineId && (base === undefined || r.base === base));
    const runs = records.map((r) => this.running.get(r.id));
    for (const run of runs) run?.controller.abort();
    // A run still staging or writing must finish that first, or its file would come back.
    const discarding = records.map(async (r, i) => {
      await runs[i]?.settled;
      await this.discard(r.id).catch((error: unknown) => this.discard_failed(r, error));
    });
    await Promise.all(records.map((r) => this.delete_upload(r)));
    void Promise.all(discarding);
  }

  /**
   * Removes the matching records from the list before anything is awaited, so that the pump,
   * which runs as soon as an aborted transfer settles, never starts one of them.
   */
  private take_out(matches: (r: FileTransfer) => boolean): FileTransfer[] {
    const out = this.current.filter(matches);
    if (out.length === 0) return out;
    for (const r of out) this.ended.set(r.id, { ...r, ended: true });
    this.write(this.current.filter((r) => !matches(r)));
    return out;
  }

  /** Discards an ended transfer's staged copy; only then does its record leave storage. */
  private async discard(id: string): Promise<void> {
    await this.invoke("transfer_discard", { id });
    if (this.ended.delete(id)) this.store(this.current);
  }

  private discard_failed(r: FileTransfer, error: unknown): void {
    this.log(`${r.name}: discarding the local copy failed: ${error_message(error)}`, "error");
  }

  /**
   * Called once when the window starts: ends what transfers ended in an earlier run left behind
   * (their unfinished uploads on still paired computers, then their staged copies), and every staged file that no stored transfer names
   * (its record was lost). Only what neither this queue nor the stored list names just before its
   * discard is touched, so transfers started meanwhile, here or in another window, keep their copies.
   */
  async clean_up(): Promise<void> {
    const pending = [...this.ended.values()].map(async (r) => {
      // A quit during its cancel may have left its unfinished upload on the daemon. A computer
      // removed since had it deleted before its token went, and no longer takes the request.
      if (r.url && auth_headers(r.base).has("Authorization")) await this.delete_upload(r);
      await this.discard(r.id).catch((error: unknown) => this.discard_failed(r, error));
    });
    let staged: string[];
    try {
      const listed = await this.invoke<unknown>("transfer_list");
      staged = Array.isArray(listed) ? listed.filter((id): id is string => typeof id === "string") : [];
    } catch (error) {
      this.log(`listing the staged transfer copies failed: ${error_message(error)}`, "error");
      await Promise.all(pending);
      return;
    }
    const named = new Set([...this.current, ...this.ended.values()].map((r) => r.id));
    const strays = staged.filter((id) => !named.has(id));
    if (strays.length > 0) this.log(`discarding ${strays.length} staged cop${strays.length === 1 ? "y" : "ies"} that no transfer names`);
    await Promise.all([
      ...pending,
      ...strays.map(async (id) => {
        // Another window on the same data may have started a transfer since this one read the
        // stored list; what it stored by now is its own.
        if (restore_transfers(this.storage).some((r) => r.id === id)) return;
        await this.invoke("transfer_discard", { id }).catch((error: unknown) => {
          this.log(`discarding the staged copy ${id} failed: ${error_message(error)}`, "error");
        });
      }),
    ]);
  }

  /** Best effort: a failure or a silent daemon only reaches the log. */
  private async delete_upload(r: FileTransfer): Promise<void> {
    if (r.kind !== "upload" || !r.url || r.status === "done") return;
    try {
      const url = check_upload_location(r.base, r.url);
      const response = await daemon_fetch(r.base, url, {
        method: "DELETE",
        headers: { "Tus-Resumable": "1.0.0" },
        signal: AbortSignal.timeout(this.deleteTimeoutMs),
      });
      const gone = response.status === 404 || response.status === 410;
      if (!gone && (response.status < 200 || response.status > 299)) throw await api_error(response);
    } catch (error) {
      this.log(`${r.name}: removing the unfinished upload from ${r.base} failed: ${error_message(error)}`, "error");
    }
  }

  dismiss(id: string): void {
    if (this.find(id)?.status !== "done") return;
    this.write(this.current.filter((r) => r.id !== id));
  }

  /** Starts queued records in list order until two run. */
  private pump(): void {
    for (const record of this.current) {
      if (this.running.size >= MAX_RUNNING) return;
      if (record.status === "queued" && !this.running.has(record.id)) this.start(record.id);
    }
  }

  private start(id: string): void {
    const controller = new AbortController();
    this.update(id, { status: "running", message: undefined });
    const record = this.find(id)!;
    const steps = record.kind === "upload" ? this.upload(id, controller.signal) : this.download(id, controller.signal);
    const settled = steps
      .catch((error: unknown) => {
        const now = this.find(id);
        if (!now) return;
        if (now.status === "done") this.update(id, { message: error_message(error) });
        else if (controller.signal.aborted) this.update(id, { status: "paused", message: undefined });
        else this.update(id, { status: "failed", message: error_message(error) });
      })
      .finally(() => {
        this.running.delete(id);
        this.pump();
      });
    this.running.set(id, { controller, settled });
  }

  private record(id: string): FileTransfer {
    const r = this.find(id);
    if (!r) throw new AbortedError();
    return r;
  }

  private async upload(id: string, signal: AbortSignal): Promise<void> {
    let r = this.record(id);
    const metadata: Record<string, string> = { filename: r.name, sha256: r.sha256 };
    if (r.remotePath.includes("/")) metadata.relativePath = r.remotePath;
    let url = r.url ? check_upload_location(r.base, r.url) : undefined;

    if (r.sha256 === "") {
      this.update(id, { message: TEXT.preparing });
      const staged = await this.invoke<{ size: number; sha256: string }>("transfer_stage", { id, source: r.source });
      this.update(id, { size: staged.size, sha256: staged.sha256, message: undefined });
      metadata.sha256 = staged.sha256;
      // Staging cannot be stopped; what follows it can, and a pause or cancel must not wait
      // for one more reading of the whole copy.
      abort_check(signal);
      r = this.record(id);
    }

    if (!r.uploaded) {
      const size = await this.invoke<number>("transfer_size", { id });
      const digest = size === r.size ? await unless_aborted(this.invoke<string>("transfer_digest", { id }), signal) : "";
      if (size !== r.size || digest !== r.sha256) throw new Error(TEXT.localCopyChanged);
      abort_check(signal);
      url = await this.send_upload(r, url, metadata, signal);
      this.update(id, { uploaded: true, url, bytes: r.size });
    }

    abort_check(signal);
    this.update(id, { message: TEXT.verifyingUpload });
    r = this.record(id);
    const complete = await daemon_fetch(r.base, check_upload_location(r.base, r.url!) + "/complete", { method: "POST", signal });
    if (complete.status < 200 || complete.status > 299) throw await api_error(complete);
    const answer = (await complete.json().catch(() => ({}))) as { sha256?: unknown; size?: unknown; name?: unknown };
    if (answer.sha256 !== r.sha256 || answer.size !== r.size || typeof answer.name !== "string") {
      throw new Error(TEXT.uploadVerification);
    }
    this.update(id, { remotePath: answer.name, name: base_name(answer.name), status: "done", message: undefined, finishedAt: this.now() });
    await this.invoke("transfer_discard", { id });
  }

  /** The tus exchange; resolves with the upload URL once every byte was accepted. */
  private async send_upload(r: FileTransfer, url: string | undefined, metadata: Record<string, string>, signal: AbortSignal): Promise<string> {
    const { id, size, base } = r;
    const invoke = this.invoke;
    // The upload client is fetched with the first upload: the window's start has no use for it.
    const { Upload } = await import("tus-js-client");
    abort_check(signal);
    return new Promise<string>((resolve, reject) => {
      let failed: Error | null = null;
      const upload = new Upload(
        // the bytes come from the staged copy through the reader below, never from this
        new Blob(),
        {
          fingerprint: async () => `qel-transfer-${id}`,
          endpoint: upload_collection(base),
          uploadUrl: url ?? null,
          uploadSize: size,
          chunkSize: CHUNK_SIZE,
          metadata,
          storeFingerprintForResuming: false,
          removeFingerprintOnSuccess: false,
          retryDelays: RETRY_DELAYS,
          httpStack: new QelFetchStack(base, signal),
          fileReader: { openFile: async () => staged_chunks(invoke, id, size, signal) },
          onShouldRetry: (error) => should_retry(error),
          onUploadUrlAvailable: () => {
            try {
              const checked = check_upload_location(base, upload.url ?? "");
              this.update(id, { url: checked });
            } catch (error) {
              failed = error as Error;
              void upload.abort();
              reject(failed);
            }
          },
          onChunkComplete: (_chunk, accepted) => this.update(id, { bytes: accepted }),
          onSuccess: () => {
            if (failed) return;
            try {
              resolve(check_upload_location(base, upload.url ?? ""));
            } catch (error) {
              reject(error);
            }
          },
          onError: (error) => reject(signal.aborted ? new AbortedError() : upload_failure(error)),
        },
      );
      if (signal.aborted) return reject(new AbortedError());
      signal.addEventListener(
        "abort",
        () => {
          void upload.abort();
          reject(new AbortedError());
        },
        { once: true },
      );
      upload.start();
    });
  }

  /** One ranged GET of bytes start..end (inclusive), checked against what was asked. */
  private async fetch_chunk(base: string, url: string, start: number, end: number, size: number, etag: string, signal: AbortSignal): Promise<ArrayBuffer> {
    const response = await daemon_fetch(base, url, {
      headers: { Range: `bytes=${start}-${end}`, "If-Match": etag },
      signal,
    });
    if (response.status === 412) throw new Error(TEXT.changedDuring);
    if (response.status < 200 || response.status > 299) throw await api_error(response);
    if (response.headers.get("ETag") !== etag) throw new Error(TEXT.changedDuring);
    if (response.status !== 206 || response.headers.get("Content-Range") !== `bytes ${start}-${end}/${size}`) {
      throw new Error(TEXT.badRange);
    }
    if (response.headers.get("Content-Length") !== String(end - start + 1)) throw new Error(TEXT.badChunkSize);
    // A connection cut mid-body is a short chunk too: what arrived is not appended, and a retry
    // asks for the same range again.
    const body = await response.arrayBuffer().catch((error: unknown) => {
      throw signal.aborted ? new AbortedError() : new Error(TEXT.shortChunk, { cause: error });
    });
    if (body.byteLength !== end - start + 1) throw new Error(TEXT.shortChunk);
    return body;
  }

  private async download(id: string, signal: AbortSignal): Promise<void> {
    let r = this.record(id);
    const url = file_url(r.base, r.remotePath || r.name);
    const resumeAt = await this.invoke<number>("transfer_size", { id });

    const head = await daemon_fetch(r.base, url, { method: "HEAD", signal });
    if (head.status < 200 || head.status > 299) throw await api_error(head);
    const lengthText = head.headers.get("Content-Length") ?? "";
    const size = /^\d+$/.test(lengthText) ? Number(lengthText) : NaN;
    const etag = head.headers.get("ETag");
    const digest = head.headers.get("X-Content-SHA256") ?? "";
    if (!Number.isSafeInteger(size) || !etag || !SHA256.test(digest)) throw new Error(TEXT.badFileInfo);
    if ((r.etag && r.etag !== etag) || resumeAt > size || (resumeAt > 0 && !r.etag)) throw new Error(TEXT.changedBeforeResume);
    this.update(id, { size, etag, sha256: digest, bytes: resumeAt });

    // Two chunks are on their way while the one before them is written and flushed, so the
    // disk's flush and the network overlap and each GET's round trip hides behind the other's
    // body; chunks still reach the staged file in order, each after the one before.
    const requests = new AbortController();
    const stop = () => requests.abort();
    signal.addEventListener("abort", stop, { once: true });
    const fetching: { start: number; body: Promise<ArrayBuffer> }[] = [];
    let next = resumeAt;
    const ask = () => {
      while (fetching.length < GETS_IN_FLIGHT && next < size) {
        const end = Math.min(next + CHUNK_SIZE, size) - 1;
        const body = this.fetch_chunk(r.base, url, next, end, size, etag, requests.signal);
        // Its failure is taken up in turn, by the await of it below.
        body.catch(() => {});
        fetching.push({ start: next, body });
        next = end + 1;
      }
    };
    let writing: Promise<void> = Promise.resolve();
    try {
      ask();
      for (let chunk = fetching.shift(); chunk; chunk = fetching.shift()) {
        abort_check(signal);
        const body = await chunk.body;
        ask();
        await writing;
        abort_check(signal);
        const offset = chunk.start;
        // The bytes as they are: the bridge hands a typed array over as the command's byte
        // values without writing millions of numbers as text.
        writing = this.invoke("transfer_append", { id, offset, data: new Uint8Array(body) }).then(() => {
          this.update(id, { bytes: offset + body.byteLength });
        });
        // Its failure is taken up below, by the next await of it.
        writing.catch(() => {});
      }
      await writing;
    } catch (error) {
      // Nothing runs on for this id once the run ends; a failed write is the first fault.
      const written = await writing.then(
        () => null,
        (failure: unknown) => failure,
      );
      throw written ?? error;
    } finally {
      // A chunk still on its way when the run ends is not needed.
      signal.removeEventListener("abort", stop);
      requests.abort();
    }

    this.update(id, { message: TEXT.verifyingDownload });
    if ((await unless_aborted(this.invoke<string>("transfer_digest", { id }), signal)) !== digest) throw new Error(TEXT.checksum);
    abort_check(signal);
    r = this.record(id);
    if (!r.localDir) throw new Error(TEXT.noFolder);
    const placed = await this.invoke<string>("transfer_place", { id, dir: r.localDir, name: r.name });
    this.update(id, { status: "done", localPath: placed, message: undefined, finishedAt: this.now() });
  }
}

