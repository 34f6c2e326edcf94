import { afterEach, describe, expect, it, vi } from "vitest";
import { QueryClient } from "@tanstack/react-query";
import { NO_ANSWER_TEXT, REQUEST_TIMEOUT_MS, get_settings, put_settings } from "../daemon/requests";
import { SIM_TOKEN, ended, held, use_sim } from "../daemon/sim-harness";
import { SETTINGS_CHANGED_TEXT, read_settings, save_settings, settingsSaves, settings_key } from "./computer-settings";
import type { SettingsRecord, SettingsView } from "./rules";

// A computer's agent preferences against the simulated daemon over real sockets, with a daemon
// that stops answering.

const sim = use_sim();

const ignore = () => {};
const record = async () => (await read_settings(sim.url, ignore)).settings as SettingsRecord;

/** A save made by the daemon itself or by another device, straight to it. */
async function saved_elsewhere(settings: SettingsRecord) {
  const res = await fetch(`${sim.url}/settings`, { method: "PUT", headers: { Authorization: `Bearer ${SIM_TOKEN}` }, body: JSON.stringify(settings) });
  expect(res.status).toBe(200);
}

afterEach(async () => {
  vi.useRealTimers();
  await sim.control("release", {}, "POST");
});

describe("agent preferences from a daemon that stops answering", () => {
  it.each([
    ["reading them", "GET", () => get_settings(sim.url)],
    ["saving them", "PUT", async () => put_settings(sim.url, { ...(await record()), defaultAgent: "codex" })],
  ])("%s fails in time", async (_what, method, request) => {
    await sim.control("hold", { path: "/settings", method }, "POST");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const hung = request();
    await held(sim, method, "/settings");
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1);
    expect(await ended(hung)).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(await ended(hung)).toEqual({ error: NO_ANSWER_TEXT });
  });

  it("a save not answered in time reads them again, so what the daemon took shows and the next save goes through", async () => {
    const client = new QueryClient();
    const before = await client.fetchQuery({ queryKey: settings_key(sim.url), queryFn: () => read_settings(sim.url, ignore) });
    const mine = { ...before.settings!, defaultAgent: "codex" } as SettingsRecord;
    await sim.control("hold", { path: "/settings", method: "PUT" }, "POST");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const hung = save_settings(client, sim.url, mine, ignore);
    await held(sim, "PUT", "/settings");
    // The daemon takes the record, but its answer does not arrive.
    await saved_elsewhere(mine);
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    expect(await hung).toBe(NO_ANSWER_TEXT);
    const shown = () => client.getQueryData<SettingsView>(settings_key(sim.url))!;
    const view = shown();
    expect(view.settings?.rev).not.toBe(before.settings?.rev);
    expect(view.settings?.defaultAgent).toBe("codex");

    // The next save is made on the revision read, not refused as another device's change.
    expect(await save_settings(client, sim.url, { ...view.settings!, defaultAgent: "claude" } as SettingsRecord, ignore)).toBe("");
    expect((await record()).defaultAgent).toBe("claude");
  });

  it("a save not answered in time ends only once they are read again: the controls waiting for it make no change on the old revision", async () => {
    const client = new QueryClient();
    const before = await client.fetchQuery({ queryKey: settings_key(sim.url), queryFn: () => read_settings(sim.url, ignore) });
    const mine = { ...before.settings!, defaultAgent: "codex" } as SettingsRecord;
    await sim.control("hold", { path: "/settings", method: "PUT" }, "POST");
    await sim.control("hold", { path: "/settings", method: "GET" }, "POST");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const hung = save_settings(client, sim.url, mine, ignore);
    await held(sim, "PUT", "/settings");
    await saved_elsewhere(mine);
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    await held(sim, "GET", "/settings");
    // Save still reads "Saving…" and the default agent list still waits, whichever view shows.
    expect(await ended(hung)).toBeNull();
    expect(settingsSaves.saving(sim.url)).toBe(true);
    const shown = () => client.getQueryData<SettingsView>(settings_key(sim.url))!;
    expect(shown().settings?.rev).toBe(before.settings?.rev);

    await sim.control("release", { path: "/settings" }, "POST");
    expect(await hung).toBe(NO_ANSWER_TEXT);
    expect(settingsSaves.saving(sim.url)).toBe(false);
    // Released, the controls offer what the daemon took, on its revision.
    expect(shown().settings).toMatchObject({ rev: (await record()).rev, defaultAgent: "codex" });
    expect(await save_settings(client, sim.url, { ...shown().settings!, defaultAgent: "claude" } as SettingsRecord, ignore)).toBe("");
    expect((await record()).defaultAgent).toBe("claude");
  });

  it("a save not answered in time whose read again is not answered either ends with that, and lets the controls go", async () => {
    const client = new QueryClient();
    const before = await client.fetchQuery({ queryKey: settings_key(sim.url), queryFn: () => read_settings(sim.url, ignore) });
    await sim.control("hold", { path: "/settings", method: "PUT" }, "POST");
    await sim.control("hold", { path: "/settings", method: "GET" }, "POST");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const hung = save_settings(client, sim.url, { ...before.settings!, defaultAgent: "codex" } as SettingsRecord, ignore);
    await held(sim, "PUT", "/settings");
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    await held(sim, "GET", "/settings");
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1);
    expect(await ended(hung)).toBeNull();
    expect(settingsSaves.saving(sim.url)).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(await ended(hung)).toEqual({ value: NO_ANSWER_TEXT });
    expect(settingsSaves.saving(sim.url)).toBe(false);
    // The view read before stays, for the page that shows it.
    expect(client.getQueryData<SettingsView>(settings_key(sim.url))?.settings?.rev).toBe(before.settings?.rev);
  });

  it("a save refused as another device's change reads them again and says so", async () => {
    const client = new QueryClient();
    const before = await client.fetchQuery({ queryKey: settings_key(sim.url), queryFn: () => read_settings(sim.url, ignore) });
    await saved_elsewhere({ ...before.settings!, defaultAgent: "codex" } as SettingsRecord);
    expect(await save_settings(client, sim.url, { ...before.settings! } as SettingsRecord, ignore)).toBe(SETTINGS_CHANGED_TEXT);
    expect(client.getQueryData<SettingsView>(settings_key(sim.url))?.settings?.defaultAgent).toBe("codex");
  });
});
