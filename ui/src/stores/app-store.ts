import { new_id, PERSISTED_FIELDS, type Address, type AppState, type Machine } from "./app-state";
import { restore_app_state, write_app_state, type KeyValueStorage } from "./persistence";
import { own } from "./records";
import { Store } from "./store";
import { route_address, same_origin, trim_base_url, usable_url } from "../pairing/addresses";
import type { RemovalOutcome } from "../pairing/pair";
import { revoke_pairing } from "../pairing/revoke";
import { history_key, token_account, TokenStore } from "../pairing/tokens";
import { MemoryHistoryBridge, type HistoryBridge } from "../history/bridge";
import { forget_reachability } from "../daemon/reachability";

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
  /**
   * The program was told to forget the user's refusal of system notifications: the web view asks
   * again at the next start, so this holds for the rest of the page's life.
   */
  refusalForgotten: boolean;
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
    refusalForgotten: false,
  };
}

type Logger = (text: string, kind?: "event" | "info" | "error") => void;

/** What pairing and removal reach beyond the state: tokens, offline copies and the daemons. */
export interface PairingServices {
  tokens: TokenStore;
  history: HistoryBridge;
  unpair(url: string, token: string): Promise<RemovalOutcome>;
  /** Forwards a request to this computer's own daemon; null outside the desktop app. */
  local_control: ((method: string, path: string) => Promise<unknown>) | null;
  /**
   * Ends a computer's file transfers before it is removed, while its tokens still work; with a
   * base, only those made on that address.
   */
  end_transfers?: (machineId: string, base?: string) => Promise<void>;
}

/** Input of `completePairing`: a daemon's answer to a pairing link, and which computer it is for. */
export interface PairingInput {
  id?: string | null;
  name: string;
  origin: string;
  serverId: string;
  clientId: string;
  token: string;
  computerName?: string;
}

/** Raised when the computer being paired was removed before the pairing finished. */
export class PairingAbandonedError extends Error {
  constructor(name: string) {
    super(`${name || "The computer"} was removed while it was being paired.`);
    this.name = "PairingAbandonedError";
  }
}

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The app's one store of application state; its persisted part lives under `qel.app`. */
export class AppStore extends Store<AppStoreState> {
  private writeFailed = false;
  readonly services: PairingServices;

  constructor(
    private readonly storage: KeyValueStorage | null,
    private readonly log: Logger = () => {},
    services: Partial<PairingServices> = {},
  ) {
    const restored = restore_app_state(storage);
    super({ ...restored.state, ...initial_view_state() });
    for (const field of restored.rejected) {
      log(`stored app state: ${field} had an unexpected form; using the default`, "error");
    }
    for (const record of restored.dropped) {
      log(`stored app state: ${record} has no id; left out`, "error");
    }
    for (const record of restored.repeated) {
      const address = record.includes(".addresses[");
      log(`stored app state: ${record} repeats the id of an earlier one; kept under a new id${address ? ", pairing needed" : ""}`, "error");
    }
    for (const record of restored.duplicates) {
      log(`stored app state: ${record} repeats the id of an earlier one; left out`, "error");
    }
    for (const url of restored.unusable) {
      log(`stored app state: ${url} is not a daemon's address; pairing needed`, "error");
    }
    // New ids are written at once: the next start must find the same ones.
    if (restored.migrated || restored.repeated.length > 0) this.persist();
    this.services = {
      tokens: services.tokens ?? new TokenStore(null, log),
      history: services.history ?? new MemoryHistoryBridge(),
      unpair: services.unpair ?? ((url, token) => import("../pairing/pair").then((m) => m.unpair(url, token))),
      local_control: services.local_control ?? null,
      end_transfers: services.end_transfers,
    };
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
        const given = own(labels, a.id);
        if (given === undefined) return a;
        const label = given.trim();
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

  /** The conversation remembered for a computer: null for a new chat, undefined when none is. */
  savedSession(machineId: string): string | null | undefined {
    return own(this.current.savedSessions, machineId);
  }

  rememberSession(machineId: string, sessionId: string | null): void {
    const saved = this.current.savedSessions;
    if (Object.hasOwn(saved, machineId) && saved[machineId] === sessionId) return;
    this.set({ savedSessions: { ...saved, [machineId]: sessionId } });
  }

  setTurnPrefs(key: string, prefs: Record<string, unknown>): void {
    const turnPrefs = this.current.turnPrefs;
    this.set({ turnPrefs: { ...turnPrefs, [key]: { ...own(turnPrefs, key), ...prefs } } });
  }

  clearTurnPrefs(key: string): void {
    if (!Object.hasOwn(this.current.turnPrefs, key)) return;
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
    if (!address || address.needsPairing === true) return;
    this.log(`${machine.name}: qeld rejected the credential for ${address.url}; pairing needed`, "error");
    this.updateMachine(machineId, (m) => ({
      ...m,
      addresses: m.addresses.map((a) => (a.id === address.id ? { ...a, needsPairing: true } : a)),
    }));
  }

  /** Flags addresses as needing pairing without a log line (no token was found for them). */
  flagNeedsPairing(addressIds: ReadonlySet<string>): void {
    if (addressIds.size === 0) return;
    const machines = this.current.machines.map((m) =>
      m.addresses.some((a) => addressIds.has(a.id))
        ? { ...m, addresses: m.addresses.map((a) => (addressIds.has(a.id) ? { ...a, needsPairing: true } : a)) }
        : m,
    );
    this.set({ machines });
  }

  /**
   * Merges a pairing into its computer: the one asked for, else the one with the same server id,
   * else a new one. Gives the computer's id. The token is stored before anything changes; a refused
   * write fails the pairing.
   */
  async completePairing(input: PairingInput): Promise<string> {
    const { tokens } = this.services;
    const known =
      (input.id ? this.machine(input.id) : undefined) ??
      this.current.machines.find((m) => m.serverId !== undefined && m.serverId === input.serverId);
    const base: Machine = known ?? { id: new_id(), name: input.name.trim(), addresses: [] };

    let kept = base.addresses;
    let setAside: string[] = [];
    if (base.serverId !== input.serverId) {
      setAside = kept.map((a) => token_account(a.id));
      kept = [];
    }
    // An address whose url reaches no daemon is what a pairing mends: it makes way for this one,
    // and its token goes with it.
    const damaged = kept.filter((a) => !usable_url(a.url));
    if (damaged.length > 0) {
      setAside = [...setAside, ...damaged.map((a) => token_account(a.id))];
      kept = kept.filter((a) => usable_url(a.url));
    }
    const existing = kept.find((a) => same_origin(a.url, input.origin));
    const addressId = existing?.id ?? (kept.length === 0 ? base.id : new_id());
    const address: Address = {
      ...existing,
      id: addressId,
      url: input.origin,
      clientId: input.clientId,
      needsPairing: false,
    };
    const addresses = existing ? kept.map((a) => (a.id === addressId ? address : a)) : [...kept, address];
    const paired: Machine = { ...base, addresses, route: addressId, serverId: input.serverId };

    const account = token_account(addressId);
    // The pairing this one replaces at the same origin stays registered on the daemon unless it is
    // told to forget it: its token is the one this write takes the place of, read as the write
    // begins, so that of two pairings at once each forgets a different one.
    const replacing = await tokens.replace(account, input.token);
    const replacedToken = existing && existing.needsPairing !== true ? replacing : undefined;
    for (const old of setAside) if (old !== account) tokens.forget(old);

    // Read again: other computers may have changed meanwhile, and this one may have been removed.
    if (!known) {
      // Another pairing with the same daemon finished first: this one joins the computer it made.
      const meanwhile = this.current.machines.find((m) => m.serverId === input.serverId);
      if (meanwhile) {
        tokens.forget(account);
        return this.completePairing({ ...input, id: meanwhile.id });
      }
    }
    if (known && !this.machine(known.id)) {
      await this.abandonPairing(paired, address, input.token);
      throw new PairingAbandonedError(known.name);
    }
    const machines = this.current.machines;
    const index = machines.findIndex((m) => m.id === paired.id);
    const next = index < 0 ? [...machines, paired] : machines.map((m, i) => (i === index ? paired : m));
    this.log(`${paired.name}: paired with ${input.origin}`);
    this.set({ machines: next, activeMachineId: this.current.activeMachineId ?? paired.id });
    if (existing && replacedToken !== undefined && replacedToken !== input.token) {
      // The client id it had may be the new one's too: then only its token may go.
      const { clientId, ...rest } = existing;
      const replaced: Address = clientId === input.clientId ? rest : existing;
      void this.revokeWith(paired, replaced, replacedToken);
    }
    return paired.id;
  }

  /**
   * A computer removed while its pairing was in flight stays removed: the new token is dropped
   * here and, as far as the daemon lets us, there.
   */
  private async abandonPairing(machine: Machine, address: Address, token: string): Promise<void> {
    this.services.tokens.forget(token_account(address.id));
    await this.revokeWith(machine, address, token);
  }

  /** Asks the daemon to forget a pairing by a token that is no longer kept. */
  private revokeWith(machine: Machine, address: Address, token: string): Promise<string[]> {
    const scratch = new TokenStore(null, this.log);
    scratch.cache.set(token_account(address.id), token);
    return revoke_pairing(machine, [address], { ...this.services, tokens: scratch, log: this.log });
  }

  /** Makes an address the computer's route. */
  selectRoute(machineId: string, addressId: string): void {
    const machine = this.machine(machineId);
    const address = machine?.addresses.find((a) => a.id === addressId);
    if (!machine || !address || route_address(machine)?.id === addressId) return;
    this.log(`${machine.name}: using ${address.url}`);
    this.updateMachine(machineId, (m) => ({ ...m, route: addressId }));
  }

  /**
   * Removes one address, or the whole computer when it is its last. Gives the urls whose daemon
   * could not confirm that it forgot this device.
   */
  async removeAddress(machineId: string, addressId: string): Promise<string[]> {
    const machine = this.machine(machineId);
    const address = machine?.addresses.find((a) => a.id === addressId);
    if (!machine || !address) return [];
    if (machine.addresses.length < 2) return this.deleteMachine(machineId);
    await this.services.end_transfers?.(machineId, trim_base_url(address.url)).catch((error: unknown) => {
      this.log(`ending the file transfers failed: ${message_of(error)}`, "error");
    });
    // Read again: another call may have changed it meanwhile.
    const now = this.machine(machineId);
    if (!now?.addresses.some((a) => a.id === addressId)) return [];
    if (now.addresses.length < 2) return this.deleteMachine(machineId);
    const pending = revoke_pairing(now, [address], { ...this.services, log: this.log });
    this.services.tokens.forget(token_account(address.id));
    forget_reachability(trim_base_url(address.url));
    this.updateMachine(machineId, (m) => {
      const { route, ...rest } = m;
      const left = m.addresses.filter((a) => a.id !== addressId);
      return route === undefined || route === addressId ? { ...rest, addresses: left } : { ...rest, route, addresses: left };
    });
    return pending;
  }

  /** Removes a computer with its tokens, offline copies and remembered conversation. */
  async deleteMachine(machineId: string): Promise<string[]> {
    if (!this.machine(machineId)) return [];
    const { tokens, history, end_transfers } = this.services;
    await end_transfers?.(machineId).catch((error: unknown) => {
      this.log(`ending the file transfers failed: ${message_of(error)}`, "error");
    });
    // Read again: another call may have removed it meanwhile.
    const machine = this.machine(machineId);
    if (!machine) return [];
    const pending = revoke_pairing(machine, machine.addresses, { ...this.services, log: this.log });
    for (const address of machine.addresses) {
      tokens.forget(token_account(address.id));
      forget_reachability(trim_base_url(address.url));
    }
    history.remove(history_key(machine), null).catch((error: unknown) => {
      this.log(`removing the local copy failed: ${message_of(error)}`, "error");
    });
    const machines = this.current.machines.filter((m) => m.id !== machineId);
    const { [machineId]: _dropped, ...savedSessions } = this.current.savedSessions;
    const activeMachineId =
      this.current.activeMachineId === machineId ? (machines[0]?.id ?? null) : this.current.activeMachineId;
    this.set({ machines, savedSessions, activeMachineId });
    return pending;
  }

  /** Marks a computer as this computer's own daemon; it goes first, and no other keeps the mark. */
  setLocal(machineId: string): void {
    const machine = this.machine(machineId);
    if (!machine) return;
    const strip = (m: Machine): Machine => {
      const { local: _local, ...rest } = m;
      return rest;
    };
    const others = this.current.machines.filter((m) => m.id !== machineId).map((m) => (m.local ? strip(m) : m));
    this.set({ machines: [{ ...machine, local: true }, ...others] });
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
