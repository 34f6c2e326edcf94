import { describe, expect, it } from "vitest";
import { default_app_state, migrate_app_state } from "./app-state";
import { AppStore } from "./app-store";
import { APP_KEY, page_storage, type KeyValueStorage } from "./persistence";

class MemoryStorage implements KeyValueStorage {
  map = new Map<string, string>();
  writes = 0;
  refuse = false;
  constructor(entries: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(entries)) this.map.set(k, v);
  }
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.refuse) throw new Error("QuotaExceededError");
    this.writes++;
    this.map.set(key, value);
  }
  stored() {
    return JSON.parse(this.map.get(APP_KEY)!);
  }
}

const ORIGIN = "http://192.168.1.20:7777";

function logger() {
  const lines: { text: string; kind?: string }[] = [];
  return { lines, log: (text: string, kind?: string) => void lines.push({ text, kind }) };
}

describe("migrate_app_state", () => {
  it("turns a version-5 state into the address form, keeping previewOpen", () => {
    const state = migrate_app_state(
      {
        turnPrefs: { x: {} },
        previewOpen: true,
        machines: [{ id: "a", name: "Lab", qeldUrl: ORIGIN, clientId: "c1", extra: 1 }],
      },
      5,
    );
    expect(state).toEqual({
      previewOpen: true,
      machines: [
        { id: "a", name: "Lab", extra: 1, addresses: [{ id: "a", url: ORIGIN, clientId: "c1", needsPairing: true }] },
      ],
    });
  });

  it.each([
    { version: 2, needsPairing: false, previewOpen: false, expected: true },
    { version: 3, needsPairing: false, previewOpen: false, expected: false },
    { version: 4, needsPairing: false, previewOpen: true, expected: false },
    { version: 6, needsPairing: false, previewOpen: true, expected: false },
    { version: 6, needsPairing: undefined, previewOpen: true, expected: true },
    { version: 6, needsPairing: "no", previewOpen: true, expected: true },
  ])("version $version with needsPairing $needsPairing", ({ version, needsPairing, previewOpen, expected }) => {
    const state = migrate_app_state(
      { previewOpen: true, machines: [{ id: "m", name: "n", qeldUrl: ORIGIN, needsPairing }] },
      version,
    );
    expect(state.previewOpen).toBe(previewOpen);
    const machine = (state.machines as Record<string, unknown>[])[0];
    expect(machine).not.toHaveProperty("needsPairing");
    expect(machine).not.toHaveProperty("qeldUrl");
    expect(machine.addresses).toEqual([{ id: "m", url: ORIGIN, needsPairing: expected }]);
  });

  it("keeps computers that already have addresses and fills odd fields", () => {
    const kept = { id: "k", name: "K", addresses: [{ id: "k", url: ORIGIN }], qeldUrl: "x" };
    const state = migrate_app_state({ machines: [kept, { id: "z", name: 7, qeldUrl: 9, clientId: 3 }] }, 6);
    const [first, second] = state.machines as Record<string, unknown>[];
    expect(first).toEqual(kept);
    expect(second).toEqual({ id: "z", name: 7, addresses: [{ id: "z", url: "", needsPairing: true }] });
  });

  it("passes a state above the current version through unchanged", () => {
    const input = { turnPrefs: { a: 1 }, previewOpen: true, machines: [{ id: "q", qeldUrl: ORIGIN }] };
    expect(migrate_app_state(input, 8)).toEqual(input);
  });

  it("counts an absent state as empty", () => {
    expect(migrate_app_state(undefined, 1)).toEqual({ previewOpen: false });
  });
});

describe("AppStore start-up", () => {
  it("starts with the defaults when nothing is stored, and writes nothing", () => {
    const storage = new MemoryStorage();
    const store = new AppStore(storage);
    expect(store.state).toMatchObject(default_app_state());
    expect(store.state.sidebarOpen).toBe(true);
    expect(store.state.previewOpen).toBe(false);
    expect(store.state.theme).toBe("system");
    expect(store.state.perComputer).toBe(3);
    expect(store.state.notify).toEqual({ needs: true, done: true, failed: true, sound: true, background: true, computers: {} });
    expect(store.state.view).toBe("chat");
    expect(storage.writes).toBe(0);
  });

  it("seeds from the legacy keys alone", () => {
    const storage = new MemoryStorage({
      "qel.machines": JSON.stringify([
        { id: "a", name: "A", qeldUrl: ORIGIN, clientId: "c", needsPairing: false },
        { id: "b", name: "B", qeldUrl: "http://b:1" },
      ]),
      "qel.activeMachineId": "b",
      "qel.activeSessionByMachine": JSON.stringify({ a: "s1" }),
    });
    const store = new AppStore(storage);
    expect(store.state.machines.map((m) => m.addresses[0])).toEqual([
      { id: "a", url: ORIGIN, clientId: "c", needsPairing: true },
      { id: "b", url: "http://b:1", needsPairing: true },
    ]);
    expect(store.state.activeMachineId).toBe("b");
    expect(store.state.savedSessions).toEqual({ a: "s1" });
    expect(storage.writes).toBe(0);
  });

  it.each([
    { label: "unknown legacy selection", active: "zzz", sessions: "[1]", machines: '[{"id":"x"}]', expected: "x" },
    { label: "legacy list not a list", active: "x", sessions: "{", machines: '{"id":"x"}', expected: null },
    { label: "unreadable legacy list", active: "x", sessions: "null", machines: "not json", expected: null },
  ])("legacy keys: $label", ({ active, sessions, machines, expected }) => {
    const store = new AppStore(
      new MemoryStorage({ "qel.machines": machines, "qel.activeMachineId": active, "qel.activeSessionByMachine": sessions }),
    );
    expect(store.state.activeMachineId).toBe(expected);
    expect(store.state.savedSessions).toEqual({});
  });

  it("migrates an older qel.app over the legacy seed and writes it back as version 7", () => {
    const storage = new MemoryStorage({
      "qel.machines": JSON.stringify([{ id: "old", name: "Old" }]),
      [APP_KEY]: JSON.stringify({
        version: 5,
        state: { turnPrefs: { k: 1 }, previewOpen: true, machines: [{ id: "a", name: "Lab", qeldUrl: ORIGIN, clientId: "c1" }] },
      }),
    });
    const store = new AppStore(storage);
    expect(store.state.machines).toEqual([
      { id: "a", name: "Lab", addresses: [{ id: "a", url: ORIGIN, clientId: "c1", needsPairing: true }] },
    ]);
    expect(store.state.previewOpen).toBe(true);
    // activeMachineId was not stored: the legacy seed's value stays.
    expect(store.state.activeMachineId).toBe("old");
    const written = storage.stored();
    expect(written.version).toBe(7);
    expect(written.state).not.toHaveProperty("turnPrefs");
    expect(written.state.machines[0]).not.toHaveProperty("qeldUrl");
    expect(Object.keys(written.state).sort()).toEqual(Object.keys(default_app_state()).sort());
  });

  it("takes a version-7 record or one without a numeric version as it is, without writing", () => {
    for (const version of [7, "7", undefined]) {
      const storage = new MemoryStorage({
        [APP_KEY]: JSON.stringify({ version, state: { theme: "dark", notify: { needs: false } } }),
      });
      const store = new AppStore(storage);
      expect(store.state.theme).toBe("dark");
      expect(store.state.notify.needs).toBe(false);
      expect(storage.writes).toBe(0);
    }
  });

  it("writes a state above version 7 back as version 7", () => {
    const storage = new MemoryStorage({ [APP_KEY]: JSON.stringify({ version: 9, state: { textSize: "large" } }) });
    const store = new AppStore(storage);
    expect(store.state.textSize).toBe("large");
    expect(storage.stored().version).toBe(7);
  });

  it("keeps the seed when qel.app is malformed and overwrites it on the first change", () => {
    const storage = new MemoryStorage({ [APP_KEY]: "{not json" });
    const store = new AppStore(storage);
    expect(store.state).toMatchObject(default_app_state());
    expect(storage.writes).toBe(0);
    store.set({ theme: "light" });
    expect(storage.stored()).toMatchObject({ version: 7, state: { theme: "light" } });
  });

  it("falls back per field on wrongly shaped stored data and logs each one", () => {
    const { lines, log } = logger();
    const storage = new MemoryStorage({
      [APP_KEY]: JSON.stringify({
        version: 7,
        state: {
          machines: null,
          theme: "purple",
          perComputer: 4,
          sidebarOpen: "yes",
          savedSessions: { a: "s", b: 3, c: null },
          notify: "all",
          textSize: "large",
          activeMachineId: 12,
        },
      }),
    });
    const store = new AppStore(storage, log);
    expect(store.state.machines).toEqual([]);
    expect(store.state.theme).toBe("system");
    expect(store.state.perComputer).toBe(3);
    expect(store.state.sidebarOpen).toBe(true);
    expect(store.state.savedSessions).toEqual({ a: "s", c: null });
    expect(store.state.notify.sound).toBe(true);
    expect(store.state.textSize).toBe("large");
    expect(store.state.activeMachineId).toBeNull();
    const named = lines.filter((l) => l.kind === "error").map((l) => l.text.split(":")[1].trim().split(" ")[0]);
    expect(named.sort()).toEqual(["activeMachineId", "machines", "notify", "perComputer", "sidebarOpen", "theme"]);
  });

  it("drops unusable computers and addresses but keeps their unknown fields", () => {
    const storage = new MemoryStorage({
      [APP_KEY]: JSON.stringify({
        version: 7,
        state: {
          machines: [
            null,
            { name: "no id" },
            { id: "m", name: "M", addresses: [{ id: "m", url: ORIGIN, label: "home" }, 5, { url: "x" }], future: [1] },
            { id: "n", addresses: "nope" },
          ],
        },
      }),
    });
    const store = new AppStore(storage);
    expect(store.state.machines).toEqual([
      { id: "m", name: "M", addresses: [{ id: "m", url: ORIGIN, label: "home" }], future: [1] },
      { id: "n", name: "Computer", addresses: [] },
    ]);
  });

  it.each([
    { name: "the web view has none", storage: { value: undefined } },
    {
      name: "reaching it is forbidden",
      storage: {
        get() {
          throw new DOMException("The operation is insecure.", "SecurityError");
        },
      },
    },
  ])("works in memory when $name", ({ storage }) => {
    const had = Object.getOwnPropertyDescriptor(globalThis, "localStorage");
    Object.defineProperty(globalThis, "localStorage", { configurable: true, ...storage });
    try {
      const { lines, log } = logger();
      const store = new AppStore(page_storage(), log);
      expect(store.state.machines).toEqual([]);
      store.set({ theme: "dark" });
      store.set({ sidebarOpen: false });
      expect([store.state.theme, store.state.sidebarOpen]).toEqual(["dark", false]);
      expect(lines).toEqual([]);
    } finally {
      if (had) Object.defineProperty(globalThis, "localStorage", had);
      else delete (globalThis as { localStorage?: unknown }).localStorage;
    }
  });
});

describe("AppStore operations", () => {
  function paired() {
    const storage = new MemoryStorage({
      [APP_KEY]: JSON.stringify({
        version: 7,
        state: {
          machines: [
            {
              id: "m",
              name: "Lab",
              addresses: [
                { id: "m", url: ORIGIN, label: "Office" },
                { id: "v", url: "http://100.100.1.1:7777" },
              ],
              liveQuality: "low",
            },
          ],
          activeMachineId: "m",
        },
      }),
    });
    return { storage, store: new AppStore(storage) };
  }

  it("persists only the AppState fields, on persisted changes only", () => {
    const { storage, store } = paired();
    store.set({ paletteOpen: true, fullscreen: true });
    expect(storage.writes).toBe(0);
    store.set({ sidebarOpen: false });
    expect(storage.writes).toBe(1);
    const written = storage.stored();
    expect(written.version).toBe(7);
    expect(written.state.sidebarOpen).toBe(false);
    expect(written.state).not.toHaveProperty("paletteOpen");
    expect(written.state).not.toHaveProperty("fullscreen");
  });

  it("togglePreview(false) also leaves full screen; true leaves it alone", () => {
    const { store } = paired();
    store.set({ fullscreen: true });
    store.togglePreview(true);
    expect(store.state).toMatchObject({ previewOpen: true, fullscreen: true });
    store.togglePreview();
    expect(store.state).toMatchObject({ previewOpen: false, fullscreen: false });
  });

  it("selectMachine leaves full screen and shows the chat view", () => {
    const { store } = paired();
    store.set({ fullscreen: true, view: "needs" });
    store.selectMachine("m");
    expect(store.state).toMatchObject({ activeMachineId: "m", fullscreen: false, view: "chat" });
  });

  it("saveMachine trims the name and sets or removes labels", () => {
    const { store } = paired();
    store.saveMachine({ id: "m", name: "  Lab 2 ", labels: { m: "   ", v: " VPN " } });
    expect(store.state.machines[0].name).toBe("Lab 2");
    expect(store.state.machines[0].addresses).toEqual([
      { id: "m", url: ORIGIN },
      { id: "v", url: "http://100.100.1.1:7777", label: "VPN" },
    ]);
  });

  it("live quality and WebSocket preference are set and removed", () => {
    const { store } = paired();
    store.setLiveQuality("m", "high");
    expect(store.state.machines[0].liveQuality).toBe("high");
    store.setLiveQuality("m", "auto");
    expect(store.state.machines[0]).not.toHaveProperty("liveQuality");
    store.setLiveWebSocket("m", true);
    expect(store.state.machines[0].liveWebSocket).toBe(true);
    store.setLiveWebSocket("m", false);
    expect(store.state.machines[0]).not.toHaveProperty("liveWebSocket");
  });

  it("rememberSession writes only when the value differs", () => {
    const { storage, store } = paired();
    store.rememberSession("m", "s1");
    store.rememberSession("m", "s1");
    expect(storage.writes).toBe(1);
    store.rememberSession("m", null);
    expect(store.state.savedSessions).toEqual({ m: null });
    expect(storage.writes).toBe(2);
  });

  it("turn choices merge per key and are never persisted", () => {
    const { storage, store } = paired();
    store.setTurnPrefs("k", { runner: "a" });
    store.setTurnPrefs("k", { effort: "high" });
    expect(store.state.turnPrefs).toEqual({ k: { runner: "a", effort: "high" } });
    store.clearTurnPrefs("k");
    expect(store.state.turnPrefs).toEqual({});
    expect(storage.writes).toBe(0);
  });

  it("openAdd and openSettings set their dialog state", () => {
    const { store } = paired();
    store.set({ settingsOpen: true, paletteOpen: true });
    store.openAdd();
    expect(store.state).toMatchObject({ addOpen: true, addFor: null, addStart: null, settingsOpen: false, paletteOpen: false });
    store.openAdd("m", "local");
    expect(store.state).toMatchObject({ addFor: "m", addStart: "local" });
    store.openSettings();
    expect(store.state).toMatchObject({
      settingsOpen: true,
      settingsTab: "general",
      editMachineId: "m",
      settingsFocus: null,
      computerTab: "general",
    });
    store.openSettings("computer", "other", "agent-x");
    expect(store.state).toMatchObject({ settingsTab: "computer", editMachineId: "other", settingsFocus: "agent-x", computerTab: "agents" });
  });

  it("markNeedsPairing flags the route address once and logs it", () => {
    const storage = new MemoryStorage({
      [APP_KEY]: JSON.stringify({
        version: 7,
        state: { machines: [{ id: "m", name: "Lab", route: "v", addresses: [{ id: "m", url: ORIGIN }, { id: "v", url: "http://v:1" }] }] },
      }),
    });
    const { lines, log } = logger();
    const store = new AppStore(storage, log);
    store.markNeedsPairing("m");
    store.markNeedsPairing("m");
    store.markNeedsPairing("m", "nope");
    expect(store.state.machines[0].addresses.map((a) => !!a.needsPairing)).toEqual([false, true]);
    expect(lines).toEqual([{ text: "Lab: qeld rejected the credential for http://v:1; pairing needed", kind: "error" }]);
    expect(storage.stored().state.machines[0].addresses[1].needsPairing).toBe(true);
  });

  it("keeps a change in memory when the storage refuses it, and says so once", () => {
    const { storage } = paired();
    storage.refuse = true;
    const { lines, log } = logger();
    const store = new AppStore(storage, log);
    store.set({ theme: "dark" });
    store.set({ theme: "light" });
    expect(store.state.theme).toBe("light");
    expect(lines.filter((l) => l.kind === "error")).toHaveLength(1);
    storage.refuse = false;
    store.set({ theme: "dark" });
    expect(storage.stored().state.theme).toBe("dark");
  });

  it("notifies subscribers after each change", () => {
    const { store } = paired();
    let calls = 0;
    const off = store.subscribe(() => calls++);
    store.set({ paletteOpen: true });
    store.togglePreview();
    off();
    store.set({ paletteOpen: false });
    expect(calls).toBe(2);
  });
});
