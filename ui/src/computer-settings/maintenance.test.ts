import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SIM_TOKEN, ended, held as held_by, until, use_sim } from "../daemon/sim-harness";
import { create_query_client } from "../daemon/query-client";
import { QueryClient } from "@tanstack/react-query";
import { NO_ANSWER_TEXT, REQUEST_TIMEOUT_MS, get_config } from "../daemon/requests";
import {
  CONFLICT_TEXT,
  FOLLOW_LIMIT_MS,
  NO_OPERATION_TEXT,
  POLL_INTERVAL_MS,
  POLL_LIMIT,
  TASKS_RUNNING_TEXT,
  UNKNOWN_OUTCOME_TEXT,
  config_query_key,
  is_running,
  maintenanceState,
  maintenance_status,
  note_shown_operation,
  operation_text,
  release_query_key,
  run_maintenance,
  run_operation,
  save_changes,
  save_config,
  type ConfigRecord,
  type MaintenanceOp,
} from "./maintenance";

// Configuration saves and maintenance operations against the simulated daemon over real sockets.

const sim = use_sim();
const control = sim.control;

const read = () => get_config(sim.url) as Promise<ConfigRecord>;

/** Runs an operation with a short poll, as the page would with its 1,500 ms one. */
async function follow(action: "upgrade" | "restart", version?: string) {
  const ops: MaintenanceOp[] = [];
  const lines: [string, string | undefined][] = [];
  const error = await run_operation(
    { baseUrl: sim.url, name: "Mac", onOp: (op) => ops.push({ ...op }), log: (text, kind) => lines.push([text, kind]), wait: (ms) => new Promise((r) => setTimeout(r, ms / 30)) },
    action,
    version,
  );
  return { error, ops, lines, last: ops.at(-1) };
}

describe("configuration saves", () => {
  it("saves against the revision read, then reads the new record", async () => {
    let config = await read();
    const error = await save_config(sim.url, config, { workdir: "/srv/work" }, async () => (config = await read()));
    expect(error).toBe("");
    expect(config.values?.workdir).toBe("/srv/work");
    expect(config.pendingRestart).toBe(true);
  });

  it("refuses a stale revision, reloads, and asks to make the change again", async () => {
    const stale = await read();
    await save_config(sim.url, stale, { claudeSettingSources: "all" }, async () => undefined);
    let reloaded: ConfigRecord | null = null;
    const error = await save_config(sim.url, stale, { claudeSettingSources: "project" }, async () => (reloaded = await read()));
    expect(error).toBe(CONFLICT_TEXT);
    expect(reloaded!.rev).not.toBe(stale.rev);
    expect(reloaded!.values?.claudeSettingSources).toBe("all");
  });

  it("removes a setting with null and reports a refused key by its text", async () => {
    await control("maintenance", { overridden: ["workdir"] });
    const config = await read();
    expect(await save_config(sim.url, config, { workdir: "/x" }, async () => undefined)).toBe("workdir cannot be changed from a client");
    expect(await save_config(sim.url, config, { claudeSettingSources: null }, async () => undefined)).toBe("");
    expect((await read()).values).not.toHaveProperty("claudeSettingSources");
  });
});

describe("maintenance operations", () => {
  beforeEach(() => control("maintenance", { stepMs: 20, downMs: 40 }));

  it("follows an upgrade through its steps to the new version", async () => {
    // Steps long beside the 50 ms poll, so that a busy machine still sees the middle one.
    await control("maintenance", { stepMs: 400 });
    const { error, ops, lines, last } = await follow("upgrade", "0.0.1-sim");
    expect(error).toBe("");
    expect(last).toMatchObject({ state: "done", action: "upgrade", version: "0.0.1-sim" });
    const steps = ops.map((o) => o.step);
    expect(steps[0]).toBe("preparing");
    expect(steps).toContain("swapping");
    expect(lines[0][0]).toMatch(/^Mac: upgrade op-\w+ started$/);
    expect(lines.at(-1)).toEqual(["Mac: upgrade done", "info"]);
    const health = await fetch(`${sim.url}/health`, { headers: { Authorization: "Bearer tok" } }).then((r) => r.json());
    expect(health.version).toBe("0.0.1-sim");
    expect(health.maintenance).toMatchObject({ id: last!.id, state: "done" });
  });

  it("reports a rolled-back restart as an error line with its reason", async () => {
    await control("maintenance", { next: { state: "rolled-back", error: "config did not load" } });
    const { last, lines } = await follow("restart");
    expect(last).toMatchObject({ state: "rolled-back", error: "config did not load" });
    expect(lines.at(-1)).toEqual(["Mac: restart rolled-back: config did not load", "error"]);
  });

  it("is refused while a turn runs", async () => {
    await control("agent", { hold: true });
    const started = await fetch(`${sim.url}/tasks`, { method: "POST", headers: { Authorization: "Bearer tok" }, body: JSON.stringify({ prompt: "hold on" }) });
    expect(started.ok).toBe(true);
    const { error, ops } = await follow("restart");
    expect(error).toBe(TASKS_RUNNING_TEXT);
    expect(ops).toEqual([]);
  });

  it.each([[{}], [{ operationId: "" }], [{ operationId: { id: "op-1" } }], [null]])("fails to start, without following anything, when the start is answered %j", async (body) => {
    await control("respond", { path: "/maintenance", status: 200, body, times: 1 }, "POST");
    const { error, ops, lines } = await follow("restart");
    expect(error).toBe(NO_OPERATION_TEXT);
    expect(ops).toEqual([]);
    expect(lines).toEqual([["Mac: restart answered without an operation id", "error"]]);
  });
});

describe("polling", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("stops after its budget and logs the state it saw last", async () => {
    vi.useFakeTimers();
    let reads = 0;
    vi.stubGlobal("fetch", async (url: string) => {
      if (url.endsWith("/maintenance")) return Response.json({ operationId: "op-1" });
      reads += 1;
      return Response.json({ id: "op-1", action: "upgrade", state: "running", step: "swapping" });
    });
    const lines: string[] = [];
    const done = run_operation({ baseUrl: "http://mac:7777", name: "Mac", onOp: () => {}, log: (t) => lines.push(t) }, "upgrade", "2");
    await vi.advanceTimersByTimeAsync(1499);
    expect(reads).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads).toBe(1);
    await vi.advanceTimersByTimeAsync(1500 * POLL_LIMIT);
    expect(await done).toBe("");
    expect(reads).toBe(POLL_LIMIT);
    expect(lines.at(-1)).toBe("Mac: upgrade running");
  });

  it("stops after 600 s when the daemon's answers take their whole time", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    let reads = 0;
    // Every read of the operation hangs until it is given up.
    vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
      if (url.endsWith("/maintenance")) return Response.json({ operationId: "op-1" });
      reads += 1;
      return new Promise<Response>((_, reject) => init?.signal?.addEventListener("abort", () => reject(init.signal!.reason)));
    });
    const lines: string[] = [];
    const done = run_operation({ baseUrl: "http://mac:7777", name: "Mac", onOp: () => {}, log: (t) => lines.push(t) }, "upgrade", "2");
    await vi.advanceTimersByTimeAsync(FOLLOW_LIMIT_MS - 1);
    expect(await ended(done)).toBeNull();
    // The last read, begun as the time runs out, is given one pause.
    await vi.advanceTimersByTimeAsync(1 + POLL_INTERVAL_MS);
    expect(await ended(done)).toEqual({ value: "" });
    expect(reads).toBeLessThan(POLL_LIMIT);
    expect(lines.at(-1)).toBe("Mac: upgrade running");
  });
});

describe("an operation followed until its limit", () => {
  const url = "http://mac:7777";
  const running = { id: "op-1", action: "upgrade", state: "running", step: "swapping", startedAt: "2026-01-01T00:00:00.000Z" };

  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    maintenanceState.reset();
  });

  /** Starts an upgrade that the daemon reports running at every poll; gives it once it has begun. */
  async function start(client = new QueryClient()) {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    vi.stubGlobal("fetch", async (path: string) => Response.json(path.endsWith("/maintenance") ? { operationId: "op-1" } : running));
    const done = run_maintenance(client, url, "Mac", "upgrade", "2");
    await vi.advanceTimersByTimeAsync(3 * POLL_INTERVAL_MS);
    // Wrapped: given as it is, the promise would be waited for.
    return { done };
  }

  it.each([
    ["reports it done", { ...running, state: "done", step: undefined, version: "2" }, "Updated to 2", false],
    ["reports it failed", { ...running, state: "failed", error: "disk full" }, "disk full", false],
    // qeld's own word for a state this side does not know is not this side's given-up follow.
    ["reports it in a state of its own", { ...running, state: "unknown", error: "disk full" }, "disk full", false],
    ["reports it in a state of its own, without an error", { ...running, state: "unknown" }, "Failed", false],
    ["reports it failed, marked as no longer followed", { ...running, state: "failed", error: "disk full", unfollowed: true }, "disk full", false],
    ["no longer reports it", undefined, UNKNOWN_OUTCOME_TEXT, false],
    ["reports another, earlier operation", { ...running, id: "op-0", state: "done", startedAt: "2025-12-31T00:00:00.000Z" }, UNKNOWN_OUTCOME_TEXT, false],
    ["still reports it running", running, "Installing…", true],
  ])("lets qeld's report decide once following stops: qeld %s", async (_what, reported, text, busy) => {
    const { done } = await start();
    await vi.advanceTimersByTimeAsync(FOLLOW_LIMIT_MS);
    expect(await ended(done)).toEqual({ value: undefined });
    const shown = maintenance_status(maintenanceState.get(url), reported);
    expect(operation_text(shown.op!)).toBe(text);
    // Update, Restart and Check for updates wait exactly while this is true.
    expect(shown.busy).toBe(busy);
    if (!busy) expect(is_running(shown.op)).toBe(false);
  });

  it("reads the configuration and release again once qeld reports it ended after following stopped, once", async () => {
    const client = new QueryClient();
    const { done } = await start(client);
    await vi.advanceTimersByTimeAsync(FOLLOW_LIMIT_MS);
    expect(await ended(done)).toEqual({ value: undefined });
    // What the page holds from before: the old version, and a restart still waited for.
    const hold_old = () => {
      client.setQueryData(config_query_key(url), { pendingRestart: true });
      client.setQueryData(release_query_key(url), { current: "1" });
    };
    const stale = () => [config_query_key(url), release_query_key(url)].map((key) => client.getQueryState(key)?.isInvalidated);
    const show = (reported: unknown) => note_shown_operation(client, url, maintenance_status(maintenanceState.get(url), reported).op, maintenanceState.get(url));
    hold_old();
    show(undefined);
    show(running);
    expect(stale()).toEqual([false, false]);
    show({ ...running, state: "done", step: undefined, version: "2" });
    expect(stale()).toEqual([true, true]);
    // Shown ended again by each view and each Health read: already read again.
    hold_old();
    show({ ...running, state: "done", step: undefined, version: "2" });
    expect(stale()).toEqual([false, false]);
  });

  it.each([
    ["first seen ended", [{ ...running, state: "done" }]],
    ["ended, then another first seen ended", [{ ...running, state: "done" }, { ...running, id: "op-2", state: "failed", startedAt: "2026-01-02T00:00:00.000Z" }]],
  ])("reads nothing again for an operation qeld reports %s", (_what, reports) => {
    const client = new QueryClient();
    client.setQueryData(config_query_key(url), { pendingRestart: true });
    for (const reported of reports) note_shown_operation(client, url, maintenance_status(undefined, reported).op, undefined);
    expect(client.getQueryState(config_query_key(url))?.isInvalidated).toBe(false);
  });

  it.each([
    ["an earlier state of it", { ...running, step: "preparing" }],
    ["it done", { ...running, state: "done" }],
  ])("prefers what it follows to qeld's report of the same operation while it follows it: qeld reports %s", async (_what, reported) => {
    const { done } = await start();
    const shown = maintenance_status(maintenanceState.get(url), reported);
    expect(shown.op).toMatchObject({ id: "op-1", state: "running", step: "swapping" });
    expect(shown.busy).toBe(true);
    // Right up to the limit.
    await vi.advanceTimersByTimeAsync(FOLLOW_LIMIT_MS - 4 * POLL_INTERVAL_MS);
    expect(await ended(done)).toBeNull();
    expect(maintenance_status(maintenanceState.get(url), reported)).toMatchObject({ op: { step: "swapping" }, busy: true });
  });
});

describe("an operation record as qeld reports it", () => {
  const reported = { id: "op-1", action: "upgrade", state: "failed", step: "swapping", startedAt: "2026-01-01T00:00:00.000Z" };

  // Each field the page shows as text, sent as text and as other types: only text is taken.
  it.each([
    ["error", "disk full", "failed", "disk full"],
    ["error", { message: "disk full" }, "failed", "Failed"],
    ["error", 28, "failed", "Failed"],
    ["error", ["disk full"], "failed", "Failed"],
    ["error", "bad config", "rolled-back", "Went back to the previous version: bad config"],
    ["error", { message: "bad config" }, "rolled-back", "Went back to the previous version: "],
    ["version", "2.1.0", "done", "Updated to 2.1.0"],
    ["version", { tag: "2.1.0" }, "done", "Updated"],
    ["version", 2, "done", "Updated"],
    ["version", ["2.1.0"], "done", "Updated"],
    ["action", "upgrade", "done", "Updated"],
    ["action", "restart", "done", "Restarted"],
    ["action", { name: "upgrade" }, "done", "Restarted"],
    ["action", 1, "rolled-back", "Went back to the previous settings: "],
    ["action", ["upgrade"], "rolled-back", "Went back to the previous settings: "],
  ])("%s %j in a %s operation shows %j", (field, value, state, text) => {
    const { op } = maintenance_status(undefined, { ...reported, state, [field]: value });
    expect(op).not.toBeNull();
    if (typeof value === "string") expect(op![field as keyof MaintenanceOp]).toBe(value);
    else expect(op).not.toHaveProperty(field);
    expect(operation_text(op!)).toBe(text);
    expect(op).toMatchObject({ id: "op-1", state, step: "swapping" });
  });
});

describe("a daemon that stops answering", () => {
  const held = (method: string, path: string) => held_by(sim, method, path);

  afterEach(async () => {
    vi.useRealTimers();
    await control("release", {}, "POST");
  });

  it("fails a configuration save in time and lets the computer's controls go, and the next save goes through", async () => {
    const client = new QueryClient();
    await client.fetchQuery({ queryKey: config_query_key(sim.url), queryFn: read });
    await control("hold", { path: "/config", method: "PUT" }, "POST");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const hung = save_changes(client, sim.url, { workdir: "/never" });
    await held("PUT", "/config");
    expect(maintenanceState.get(sim.url)?.saving).toBe(true);
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1);
    expect(await ended(hung)).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    // It ends once the record is read again, which the daemon answers.
    expect(await hung).toBe(false);
    expect(maintenanceState.get(sim.url)).toMatchObject({ saving: false, error: NO_ANSWER_TEXT });

    // An ordinary save, on the same clock, is not cut off.
    expect(await save_changes(client, sim.url, { claudeSettingSources: "all" })).toBe(true);
    expect(maintenanceState.get(sim.url)).toMatchObject({ saving: false, error: "" });
    expect((await read()).values?.claudeSettingSources).toBe("all");
  });

  it("reads the record again after a save not answered in time, so a change the daemon took late shows", async () => {
    const client = new QueryClient();
    const before = await client.fetchQuery({ queryKey: config_query_key(sim.url), queryFn: read });
    await control("hold", { path: "/config", method: "PUT" }, "POST");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const hung = save_changes(client, sim.url, { workdir: "/late" });
    await held("PUT", "/config");
    // The daemon takes the change, but its answer does not arrive.
    const took = await fetch(`${sim.url}/config`, {
      method: "PUT",
      headers: { Authorization: `Bearer ${SIM_TOKEN}` },
      body: JSON.stringify({ rev: before.rev, changes: { workdir: "/late" } }),
    });
    expect(took.status).toBe(200);
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    expect(await ended(hung)).toEqual({ value: false });
    expect(maintenanceState.get(sim.url)?.error).toBe(NO_ANSWER_TEXT);
    await until(() => client.getQueryData<ConfigRecord>(config_query_key(sim.url))?.values?.workdir === "/late");
  });

  it("holds the controls after a save not answered in time until the record is read again, so the next change goes on the revision the daemon left", async () => {
    const client = new QueryClient();
    const before = await client.fetchQuery({ queryKey: config_query_key(sim.url), queryFn: read });
    await control("hold", { path: "/config", method: "PUT" }, "POST");
    await control("hold", { path: "/config", method: "GET" }, "POST");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const first = save_changes(client, sim.url, { workdir: "/late" });
    await held("PUT", "/config");
    // The daemon takes the change, but its answer does not arrive.
    const took = await fetch(`${sim.url}/config`, {
      method: "PUT",
      headers: { Authorization: `Bearer ${SIM_TOKEN}` },
      body: JSON.stringify({ rev: before.rev, changes: { workdir: "/late" } }),
    });
    expect(took.status).toBe(200);
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    await held("GET", "/config");
    // The record is not read yet: the controls still wait, and a change made now waits with them.
    expect(maintenanceState.get(sim.url)?.saving).toBe(true);
    const second = save_changes(client, sim.url, { claudeSettingSources: "all" });
    expect(await ended(first)).toBeNull();
    expect(await ended(second)).toBeNull();
    const puts = async () => ((await control("requests?path=/config", undefined, "GET")) as { method: string }[]).filter((r) => r.method === "PUT").length;
    expect(await puts()).toBe(2);

    await control("release", { path: "/config" }, "POST");
    expect(await first).toBe(false);
    expect(await second).toBe(true);
    expect(maintenanceState.get(sim.url)).toMatchObject({ saving: false, error: "" });
    expect(await puts()).toBe(3);
    expect((await read()).values).toMatchObject({ workdir: "/late", claudeSettingSources: "all" });
  });

  it("ends a save not answered in time whose read again is not answered either with that, and lets the controls go", async () => {
    const client = create_query_client();
    const before = await client.fetchQuery({ queryKey: config_query_key(sim.url), queryFn: read });
    await control("hold", { path: "/config", method: "PUT" }, "POST");
    await control("hold", { path: "/config", method: "GET" }, "POST");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const saving = save_changes(client, sim.url, { workdir: "/never" });
    await held("PUT", "/config");
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    await held("GET", "/config");
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1);
    expect(await ended(saving)).toBeNull();
    expect(maintenanceState.get(sim.url)?.saving).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(await ended(saving)).toEqual({ value: false });
    expect(maintenanceState.get(sim.url)).toMatchObject({ saving: false, error: NO_ANSWER_TEXT });
    expect(client.getQueryData<ConfigRecord>(config_query_key(sim.url))?.rev).toBe(before.rev);
  });

  it("holds the controls for a saved change no longer than one read of the record takes", async () => {
    // The page's own query cache, whose reads are tried again after a failure.
    const client = create_query_client();
    await client.fetchQuery({ queryKey: config_query_key(sim.url), queryFn: read });
    await control("hold", { path: "/config", method: "GET" }, "POST");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const saving = save_changes(client, sim.url, { claudeSettingSources: "all" });
    await held("GET", "/config");
    expect(maintenanceState.get(sim.url)?.saving).toBe(true);
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    expect(await ended(saving)).toEqual({ value: true });
    expect(maintenanceState.get(sim.url)).toMatchObject({ saving: false, error: "" });
    expect((await read()).values?.claudeSettingSources).toBe("all");
  });

  it("does not make a save wait for a read of the record already under way", async () => {
    const client = create_query_client();
    await client.fetchQuery({ queryKey: config_query_key(sim.url), queryFn: read });
    await control("hold", { path: "/config", method: "GET" }, "POST");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    void client.refetchQueries({ queryKey: config_query_key(sim.url) });
    await held("GET", "/config");
    // No time passes: the save reads the record on its own.
    expect(await save_changes(client, sim.url, { claudeSettingSources: "all" })).toBe(true);
    expect(client.getQueryData<ConfigRecord>(config_query_key(sim.url))?.values?.claudeSettingSources).toBe("all");
    expect(maintenanceState.get(sim.url)?.saving).toBe(false);
  });

  it("fails the start of an operation in time", async () => {
    await control("hold", { path: "/maintenance", method: "POST" }, "POST");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const ops: MaintenanceOp[] = [];
    const start = run_operation({ baseUrl: sim.url, name: "Mac", onOp: (op) => ops.push(op), log: () => {} }, "restart");
    await held("POST", "/maintenance");
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    expect(await ended(start)).toEqual({ value: NO_ANSWER_TEXT });
    expect(ops).toEqual([]);
  });
});
