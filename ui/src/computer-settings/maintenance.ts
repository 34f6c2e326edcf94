import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useCallback, useEffect } from "react";
import { log, type LogKind } from "../bridge/app-log";
import { ApiError } from "../daemon/errors";
import { has_feature, health_query_key, useHealth, type Health } from "../daemon/health";
import { NO_ANSWER_TEXT, REQUEST_TIMEOUT_MS, get_config, get_maintenance, get_queue, put_config, start_maintenance } from "../daemon/requests";
import { queue_query_key } from "../daemon/requests";
import { LOCAL_STATUS_KEY } from "../pairing/local";
import { base_url, needs_pairing } from "../pairing/addresses";
import type { Machine } from "../stores/app-state";
import { own } from "../stores/records";
import { Store, useStore } from "../stores/store";

// A computer's daemon configuration and its maintenance operations (upgrade, restart), shared by
// every tab of the computer's settings.

export interface ConfigRecord {
  rev?: unknown;
  values?: Record<string, unknown>;
  effective?: Record<string, unknown>;
  editable?: string[];
  overridden?: string[];
  pendingRestart?: boolean;
  canRestart?: boolean;
}

export type MaintenanceAction = "upgrade" | "restart";

export interface MaintenanceOp {
  id: string;
  action?: MaintenanceAction | string;
  state: "running" | "done" | "failed" | "rolled-back" | string;
  step?: string;
  startedAt?: string;
  version?: string;
  error?: string;
  /**
   * Set here, never by the daemon: following stopped while the operation still ran, so how it ended
   * is not known, and what qeld reports of it from then on decides.
   */
  unfollowed?: boolean;
}

export interface ReleaseRecord {
  current?: string;
  latest?: string;
  newer?: boolean;
  canUpgrade?: boolean;
  reason?: string;
}

export const CONFLICT_TEXT = "Another device changed this first. It is reloaded; make your change again.";
export const TASKS_RUNNING_TEXT = "Tasks are running; try again when they finish.";
export const POLL_INTERVAL_MS = 1500;
export const POLL_LIMIT = 400;
/** How long an operation is followed at most, however long its reads take. */
export const FOLLOW_LIMIT_MS = POLL_LIMIT * POLL_INTERVAL_MS;
export const NO_OPERATION_TEXT = "qeld did not say which operation it started.";
export const UNKNOWN_OUTCOME_TEXT = "Outcome unknown";

export const config_query_key = (baseUrl: string) => ["config", baseUrl] as const;
export const release_query_key = (baseUrl: string) => ["release", baseUrl] as const;
/** Where the agent preferences of a computer are cached; read again after an operation. */
export const settings_query_key = (baseUrl: string) => ["settings", baseUrl] as const;

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** A key may be changed from here when the daemon offers it and the computer does not pin it. */
export function may_change(config: ConfigRecord | null | undefined, key: string): boolean {
  if (!config) return false;
  return (config.editable ?? []).includes(key) && !(config.overridden ?? []).includes(key);
}

const STEP_LABELS: Record<string, string> = {
  preparing: "Preparing",
  checking: "Checking",
  swapping: "Installing",
  restarting: "Restarting",
  "rolling back": "Going back",
};

/** Whether the operation is under way as far as is known here: one no longer followed is not. */
export const is_running = (op: MaintenanceOp | null | undefined): boolean => op?.state === "running" && op.unfollowed !== true;

/** What an operation is doing or how it ended, in words. */
export function operation_text(op: MaintenanceOp): string {
  if (op.unfollowed === true) return UNKNOWN_OUTCOME_TEXT;
  if (op.state === "running") return `${(typeof op.step === "string" ? own(STEP_LABELS, op.step) : undefined) ?? "Working"}…`;
  const upgrade = op.action === "upgrade";
  if (op.state === "done") return upgrade ? `Updated${op.version ? ` to ${op.version}` : ""}` : "Restarted";
  if (op.state === "rolled-back") {
    return `Went back to the previous ${upgrade ? "version" : "settings"}: ${op.error ?? ""}`;
  }
  return op.error || "Failed";
}

/** A maintenance record as the daemon sent it, or null when it is not one. */
export function as_operation(value: unknown): MaintenanceOp | null {
  if (typeof value !== "object" || value === null) return null;
  const op = value as Record<string, unknown>;
  if (typeof op.id !== "string" || typeof op.state !== "string") return null;
  // Whether following stopped is this side's own knowledge; a record that says so is not taken at its word.
  const { unfollowed: _, ...read } = op;
  // These end up as text on the page: a value of another type would be rendered as it is, and an
  // object there takes the whole page down. Such a field counts as not sent.
  for (const key of TEXT_FIELDS) if (key in read && typeof read[key] !== "string") delete read[key];
  return read as unknown as MaintenanceOp;
}

const TEXT_FIELDS = ["action", "version", "error"] as const;

/**
 * Saves configuration changes against the revision that was read. Gives the error text to show,
 * empty on success. The configuration is read again either way, so a conflict shows what the other
 * device saved.
 */
export async function save_config(baseUrl: string, config: ConfigRecord, changes: Record<string, unknown>, reload: () => Promise<unknown>): Promise<string> {
  try {
    await put_config(baseUrl, config.rev, changes);
  } catch (error) {
    if (error instanceof ApiError && error.status === 409) {
      await reload().catch(() => undefined);
      return CONFLICT_TEXT;
    }
    // The daemon may still have taken a change it did not answer in time: the record is read again
    // before the save ends, so a change made next is built on the revision that change left, not
    // refused as another device's. The read is timed out itself.
    if (message_of(error) === NO_ANSWER_TEXT) await reload().catch(() => undefined);
    return message_of(error);
  }
  await reload().catch(() => undefined);
  return "";
}

export interface RunContext {
  baseUrl: string;
  name: string;
  /** Takes each state of the operation as it becomes known. */
  onOp(op: MaintenanceOp): void;
  log?(text: string, kind?: LogKind): void;
  wait?(ms: number): Promise<void>;
  now?(): Date;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Starts an operation and follows it until it leaves "running", 400 polls have been made or 600 s
 * have passed (give or take the last pause). Gives the error text to show, empty when the operation
 * could be started.
 */
export async function run_operation(ctx: RunContext, action: MaintenanceAction, version?: string): Promise<string> {
  const write = ctx.log ?? log;
  const wait = ctx.wait ?? sleep;
  let id: string;
  try {
    const answer: unknown = await start_maintenance(ctx.baseUrl, action, action === "upgrade" ? version : undefined);
    const given = typeof answer === "object" && answer !== null ? (answer as { operationId?: unknown }).operationId : undefined;
    // Without an id there is nothing to follow: polling the bare path would only wait out the budget.
    if ((typeof given !== "string" || given === "") && (typeof given !== "number" || !Number.isFinite(given))) {
      write(`${ctx.name}: ${action} answered without an operation id`, "error");
      return NO_OPERATION_TEXT;
    }
    id = String(given);
  } catch (error) {
    return error instanceof ApiError && error.code === "tasks_running" ? TASKS_RUNNING_TEXT : message_of(error);
  }
  write(`${ctx.name}: ${action} ${id} started`);
  const clock = () => (ctx.now?.() ?? new Date()).getTime();
  const begun = clock();
  // Each read of a daemon that does not answer takes its whole time-out, so the limit is also kept
  // in time: a poll begins only when its pause ends by the deadline, and its read is waited for
  // until the deadline, or one pause when less is left.
  const deadline = begun + FOLLOW_LIMIT_MS;
  let op: MaintenanceOp = { id, action, state: "running", step: "preparing", startedAt: new Date(begun).toISOString() };
  ctx.onOp(op);
  for (let poll = 0; poll < POLL_LIMIT && op.state === "running" && clock() + POLL_INTERVAL_MS <= deadline; poll++) {
    await wait(POLL_INTERVAL_MS);
    const allowed = Math.min(REQUEST_TIMEOUT_MS, Math.max(deadline - clock(), POLL_INTERVAL_MS));
    try {
      const read = as_operation(await get_maintenance(ctx.baseUrl, id, allowed));
      // The daemon may be restarting: a failed read changes nothing and the next poll tries again.
      if (read) {
        op = read;
        ctx.onOp(op);
      }
    } catch {
      // unreachable for a moment while it restarts
    }
  }
  write(`${ctx.name}: ${action} ${op.state}${op.error ? `: ${op.error}` : ""}`, op.state === "done" ? "info" : "error");
  // Still running as far as this follow knows: held as running it would keep every maintenance
  // control waiting until the page restarts, whatever qeld says of it later.
  if (op.state === "running") ctx.onOp({ ...op, unfollowed: true });
  return "";
}

export interface Followed {
  op: MaintenanceOp | null;
  error: string;
  /** From the click until the daemon answers the start (the operation itself then says it runs). */
  starting?: boolean;
  /** A configuration change is on its way: controls wait, so the next one is made on its answer. */
  saving?: boolean;
}

const started = (op: MaintenanceOp) => Date.parse(op.startedAt ?? "") || 0;

/**
 * The operation to show: the one followed here, unless the daemon reports a later one, or reports
 * the same one after following it stopped without an outcome.
 */
export function current_operation(own: MaintenanceOp | null | undefined, reported: MaintenanceOp | null | undefined): MaintenanceOp | null {
  if (!own) return reported ?? null;
  if (!reported) return own;
  if (reported.id === own.id) return own.unfollowed === true ? reported : own;
  return started(reported) > started(own) ? reported : own;
}

/** What a computer's maintenance shows: its operation, and whether its controls wait for one. */
export function maintenance_status(followed: Followed | undefined, reported: unknown): { op: MaintenanceOp | null; busy: boolean } {
  const op = current_operation(followed?.op, as_operation(reported));
  return { op, busy: is_running(op) || followed?.starting === true };
}

/** Operations and errors per base URL, so every tab showing a computer sees the same ones. */
class MaintenanceState extends Store<Record<string, Followed>> {
  constructor() {
    super({});
  }
  get(baseUrl: string): Followed | undefined {
    return this.current[baseUrl];
  }
  update(baseUrl: string, change: Partial<Followed>): void {
    const before = this.current[baseUrl] ?? { op: null, error: "" };
    this.replace({ ...this.current, [baseUrl]: { ...before, ...change } });
  }
  reset(): void {
    lastShown.clear();
    this.replace({});
  }
}

/** Per base URL, the operation shown last and whether it had not ended (running, or its outcome unknown). */
const lastShown = new Map<string, { id: string; open: boolean }>();

/**
 * Takes the operation a computer shows now. When one that had not ended is shown ended, without the
 * follow here having seen it end (which reads everything again itself), everything it can change is
 * read again: qeld's report may say an operation is done long after following it stopped, and the
 * version and the restart banner would otherwise stay as they were.
 */
export function note_shown_operation(client: QueryClient, baseUrl: string, op: MaintenanceOp | null, followed: Followed | undefined): void {
  if (!op) return;
  const open = op.state === "running" || op.unfollowed === true;
  const before = lastShown.get(baseUrl);
  lastShown.set(baseUrl, { id: op.id, open });
  if (open || before?.id !== op.id || !before.open) return;
  const own = followed?.op;
  if (own?.id === op.id && own.unfollowed !== true) return;
  refresh_after_operation(client, baseUrl);
}

export const maintenanceState = new MaintenanceState();

/**
 * Reads the configuration once for a save, which holds the computer's controls until it ends: an
 * ordinary read, or one already under way, would be tried again with pauses for a minute and more.
 */
async function reread_config(client: QueryClient, baseUrl: string): Promise<void> {
  const queryKey = config_query_key(baseUrl);
  await client.cancelQueries({ queryKey });
  await client.fetchQuery({ queryKey, queryFn: () => get_config(baseUrl) as Promise<ConfigRecord>, retry: false, staleTime: 0 });
}

/** Configuration saves per base URL, one after the other, each on the record its predecessor left. */
const saveChains = new Map<string, Promise<unknown>>();

/**
 * Saves configuration changes of the computer at `baseUrl` once the saves asked for before have
 * ended. Meanwhile the computer's `saving` is set and its controls wait; every request of a save is
 * timed out, so a daemon that stops answering fails the save instead of holding them. Gives true
 * when saved.
 */
export function save_changes(client: QueryClient, baseUrl: string, changes: Record<string, unknown>): Promise<boolean> {
  const previous = saveChains.get(baseUrl) ?? Promise.resolve();
  maintenanceState.update(baseUrl, { saving: true });
  const mine: Promise<boolean> = previous.then(async () => {
    let error = "";
    try {
      // Read only now: a save made before this one has put its revision in place.
      const record = client.getQueryData<ConfigRecord>(config_query_key(baseUrl));
      if (!record) return false;
      maintenanceState.update(baseUrl, { error: "" });
      error = await save_config(baseUrl, record, changes, () => reread_config(client, baseUrl));
      maintenanceState.update(baseUrl, { error });
      return error === "";
    } finally {
      if (saveChains.get(baseUrl) === tail) {
        saveChains.delete(baseUrl);
        maintenanceState.update(baseUrl, { saving: false });
      }
    }
  });
  const tail = mine.catch(() => undefined);
  saveChains.set(baseUrl, tail);
  return mine;
}

/**
 * Starts an operation on the computer at `baseUrl` and follows it, unless one is starting or
 * followed already; every tab showing the computer sees it through `maintenanceState`.
 */
export async function run_maintenance(client: QueryClient, baseUrl: string, name: string, action: MaintenanceAction, version?: string): Promise<void> {
  const now = maintenanceState.get(baseUrl);
  // A second click before the first start is answered would start a second operation.
  if (now?.starting || is_running(now?.op)) return;
  maintenanceState.update(baseUrl, { error: "", starting: true });
  try {
    const error = await run_operation({ baseUrl, name, onOp: (next) => maintenanceState.update(baseUrl, { op: next, starting: false }) }, action, version);
    maintenanceState.update(baseUrl, { error });
  } finally {
    maintenanceState.update(baseUrl, { starting: false });
    refresh_after_operation(client, baseUrl);
  }
}

/** Everything an operation can change, read again once it ends. */
export function refresh_after_operation(client: QueryClient, baseUrl: string): void {
  for (const key of [config_query_key(baseUrl), health_query_key(baseUrl), settings_query_key(baseUrl), queue_query_key(baseUrl), release_query_key(baseUrl), LOCAL_STATUS_KEY]) {
    void client.invalidateQueries({ queryKey: key });
  }
}

export interface ComputerMaintenance {
  supported: boolean;
  health: Health | undefined;
  config: ConfigRecord | undefined;
  configError: string;
  tasks: number;
  op: MaintenanceOp | null;
  busy: boolean;
  /** A configuration change is being saved; the controls that make one wait for it. */
  saving: boolean;
  error: string;
  save(changes: Record<string, unknown>): Promise<boolean>;
  run(action: MaintenanceAction, version?: string): Promise<void>;
}

const count = (list: unknown) => (Array.isArray(list) ? list.length : 0);

/** The configuration and maintenance of one computer. */
export function useComputerMaintenance(machine: Machine): ComputerMaintenance {
  const client = useQueryClient();
  const baseUrl = base_url(machine);
  const health = useHealth(machine);
  const supported = baseUrl !== "" && !needs_pairing(machine) && has_feature(health.data, "maintenance");
  const config = useQuery({
    queryKey: config_query_key(baseUrl),
    queryFn: () => get_config(baseUrl) as Promise<ConfigRecord>,
    enabled: supported,
  });
  const queue = useQuery({
    queryKey: queue_query_key(baseUrl),
    queryFn: () => get_queue(baseUrl),
    enabled: supported,
  });
  const followed = useStore(maintenanceState, (s) => s[baseUrl]);
  const { op, busy } = maintenance_status(followed, health.data?.maintenance);
  const name = machine.name;
  // Every view of the computer notes it; the first to see an operation end reads everything again.
  useEffect(() => note_shown_operation(client, baseUrl, op, maintenanceState.get(baseUrl)), [client, baseUrl, op?.id, op?.state, op?.unfollowed]); // eslint-disable-line react-hooks/exhaustive-deps

  const save = useCallback((changes: Record<string, unknown>): Promise<boolean> => save_changes(client, baseUrl, changes), [client, baseUrl]);

  const run = useCallback(
    (action: MaintenanceAction, version?: string): Promise<void> => run_maintenance(client, baseUrl, name, action, version),
    [client, baseUrl, name],
  );

  return {
    supported,
    health: health.data,
    config: supported ? config.data : undefined,
    configError: config.error ? message_of(config.error) : "",
    tasks: supported ? count(queue.data?.running) + count(queue.data?.queued) : 0,
    op,
    busy,
    saving: followed?.saving === true,
    error: followed?.error ?? "",
    save,
    run,
  };
}
