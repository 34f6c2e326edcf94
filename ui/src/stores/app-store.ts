import { PERSISTED_FIELDS, type AppState, type Machine } from "./app-state";
import { restore_app_state, write_app_state, type KeyValueStorage } from "./persistence";
import { Store } from "./store";
import { route_address } from "../pairing/addresses";

export type SettingsTab = "general" | "appearance" | "notifications" | "log" | "computer";

export interface ViewState {
  view: "chat" | "needs";
  turnPrefs: Record<string, Record<string, unknown>>;
  settingsOpen: boolean;
  settingsTab: SettingsTab;
  computerTab: string;
  editMachineId: string | null;
  settingsFocus: string | null;
  paletteOpen: boolean;
  filesOpen: boolean;
  addOpen: boolean;
  addFor: string | null;
  addStart: "link" | "local" | null;
  usbOpen: boolean;
  fullscreen: boolean;
  liveConnect: number;
}

export type AppStoreState = AppState & ViewState;

export function initial_view_state(): ViewState {
  return {
    view: "chat",
    turnPrefs: {},
    settingsOpen: false,
    settingsTab: "general",
    computerTab: "general",
    editMachineId: null,
    settingsFocus: null,
    paletteOpen: false,
    filesOpen: false,
    addOpen: false,
    addFor: null,
    addStart: null,
    usbOpen: false,
    fullscreen: false,
    liveConnect: 0,
  };
}

type Logger = (text: string, kind?: "event" | "info" | "error") => void;

/** The app's one store of application state; its persisted part lives under `qel.app`. */
export class AppStore extends Store<AppStoreState> {
  private writeFailed = false;

  constructor(
    private readonly storage: KeyValueStorage | null,
    private readonly log: Logger = () => {},
  ) {
    const restored = restore_app_state(storage);
    super({ ...restored.state, ...initial_view_state() });
    for (const field of restored.rejected) {
      log(`stored app state: ${field} had an unexpected form; using the default`, "error");
    }
    if (restored.migrated) this.persist();
  }

  /** The selected computer, or none. */
  get activeMachine(): Machine | undefined {
    const { machines, activeMachineId } = this.current;
    return machines.find((m) => m.id === activeMachineId);
  }

  machine(id: string): Machine | undefined {
    return this.current.machines.find((m) => m.id === id);
  }

  set(partial: Partial<AppStoreState>): void {
    const next = { ...this.current, ...partial };
    const persisted = PERSISTED_FIELDS.some((f) => f in partial && partial[f] !== this.current[f]);
    this.replace(next);
    if (persisted) this.persist();
  }

  selectMachine(id: string | null): void {
    this.set({ activeMachineId: id, fullscreen: false, view: "chat" });
  }

  togglePreview(open?: boolean): void {
    const next = open ?? !this.current.previewOpen;
    this.set(next ? { previewOpen: true } : { previewOpen: false, fullscreen: false });
  }

  saveMachine(input: { id: string; name: string; labels?: Record<string, string> }): void {
    this.updateMachine(input.id, (m) => {
      const labels = input.labels ?? {};
      const addresses = m.addresses.map((a) => {
        if (!(a.id in labels)) return a;
        const label = labels[a.id].trim();
        if (label) return { ...a, label };
        const { label: _removed, ...rest } = a;
        return rest;
      });
      return { ...m, name: input.name.trim(), addresses };
    });
  }

  setLiveQuality(id: string, quality: "auto" | "high" | "low"): void {
    this.updateMachine(id, (m) => {
      const { liveQuality: _old, ...rest } = m;
      return quality === "auto" ? (rest as Machine) : { ...rest, liveQuality: quality };
    });
  }

  setLiveWebSocket(id: string, on: boolean): void {
    this.updateMachine(id, (m) => {
      const { liveWebSocket: _old, ...rest } = m;
      return on ? { ...rest, liveWebSocket: true } : (rest as Machine);
    });
  }

  rememberSession(machineId: string, sessionId: string | null): void {
    const saved = this.current.savedSessions;
    if (machineId in saved && saved[machineId] === sessionId) return;
    this.set({ savedSessions: { ...saved, [machineId]: sessionId } });
  }

  setTurnPrefs(key: string, prefs: Record<string, unknown>): void {
    const turnPrefs = this.current.turnPrefs;
    this.set({ turnPrefs: { ...turnPrefs, [key]: { ...turnPrefs[key], ...prefs } } });
  }

  clearTurnPrefs(key: string): void {
    if (!(key in this.current.turnPrefs)) return;
    const { [key]: _removed, ...rest } = this.current.turnPrefs;
    this.set({ turnPrefs: rest });
  }

  openAdd(machineId?: string | null, start?: "link" | "local" | null): void {
    this.set({
      addOpen: true,
      addFor: machineId ?? null,
      addStart: start ?? null,
      settingsOpen: false,
      paletteOpen: false,
    });
  }

  openSettings(tab: SettingsTab = "general", machineId?: string | null, focus?: string | null): void {
    this.set({
      settingsOpen: true,
      settingsTab: tab,
      editMachineId: machineId ?? this.current.activeMachineId,
      settingsFocus: focus ?? null,
      computerTab: focus ? "agents" : "general",
    });
  }

  /** Flags an address (the route address when none is named) as no longer accepted by its daemon. */
  markNeedsPairing(machineId: string, addressId?: string): void {
    const machine = this.machine(machineId);
    if (!machine) return;
    const address = addressId ? machine.addresses.find((a) => a.id === addressId) : route_address(machine);
    if (!address || address.needsPairing) return;
    this.log(`${machine.name}: qeld rejected the credential for ${address.url}; pairing needed`, "error");
    this.updateMachine(machineId, (m) => ({
      ...m,
      addresses: m.addresses.map((a) => (a.id === address.id ? { ...a, needsPairing: true } : a)),
    }));
  }

  private updateMachine(id: string, change: (m: Machine) => Machine): void {
    const machines = this.current.machines;
    const index = machines.findIndex((m) => m.id === id);
    if (index < 0) return;
    const next = [...machines];
    next[index] = change(machines[index]);
    this.set({ machines: next });
  }

  private persist(): void {
    const written = write_app_state(this.storage, this.current);
    if (!written && !this.writeFailed) {
      this.log("saving app state failed: web storage refused the write; changes are kept until the app closes", "error");
    }
    this.writeFailed = !written;
  }
}
