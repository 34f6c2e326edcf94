import { useEffect, useRef } from "react";
import { log } from "../bridge/app-log";
import { useConversationStore, useConversation } from "../conversations/context";
import type { SyncState } from "../conversations/types";
import { copies_kept, history_key } from "../pairing/tokens";
import { useHealth } from "../daemon/health";
import { base_url, needs_pairing } from "../pairing/addresses";
import type { Machine } from "../stores/app-state";
import type { AppStore } from "../stores/app-store";
import { useStore } from "../stores/store";

/** What the binding needs of the conversation store. */
export interface BindableStore {
  readonly machineId: string;
  readonly ready: boolean;
  readonly sessionId: string | null;
  readonly sync: SyncState;
  /** The bound computer's name, for the words of a failure. */
  name: string;
  setMachine(machineId: string, baseUrl: string, remembered: string | null | undefined, key: string, name: string): unknown;
  detach(): void;
  forgetComputer(): void;
  resync(): void;
  setReachable(ok: boolean): void;
}

/** What the binding needs of the app state. */
export interface BindingApp {
  readonly state: { readonly machines: readonly Machine[]; readonly savedSessions: Readonly<Record<string, string | null>> };
  rememberSession(machineId: string, sessionId: string | null): void;
}

/**
 * Keeps the conversation store bound to the selected computer, brings it back from its offline
 * state when the computer answers again, and writes the open conversation back as the one that
 * computer remembers.
 */
export class MachineBinding {
  constructor(
    private readonly store: BindableStore,
    private readonly app: BindingApp,
    private readonly info: (text: string) => void,
    private readonly kept: (machine: Machine) => boolean = copies_kept,
  ) {}

  /** The selected computer, its route or its need of pairing changed. */
  select(machine: Machine | undefined): void {
    const store = this.store;
    const bound = store.machineId;
    // A removed computer's copies are gone: what was still waiting to be saved must not return.
    if (bound && !this.app.state.machines.some((m) => m.id === bound)) store.forgetComputer();
    const url = machine ? base_url(machine) : "";
    if (!machine || needs_pairing(machine) || url === "") {
      // A computer that needs pairing again has had its copies removed for the revoked device, unless
      // its 401 came without a token: then the copies stay, and so does what was waiting to be saved.
      if (machine && bound === machine.id && needs_pairing(machine) && !this.kept(machine)) store.forgetComputer();
      store.detach();
      return;
    }
    this.info(`selected machine: ${machine.name}`);
    const saved = this.app.state.savedSessions;
    const remembered = Object.hasOwn(saved, machine.id) ? saved[machine.id] : undefined;
    void store.setMachine(machine.id, url, remembered, history_key(machine), machine.name);
  }

  /**
   * The selected computer's name changed: a pairing names it after its daemon once it is bound, and
   * the user may rename it. The words of a failure follow without binding it again.
   */
  renamed(machineId: string | null, name: string): void {
    if (machineId !== null && this.store.machineId === machineId) this.store.name = name;
  }

  /** The selected computer's Health delivered a new answer. */
  healthAnswered(): void {
    this.store.setReachable(true);
  }

  /** The selected computer's last Health read failed: it is offline everywhere at once. */
  healthFailed(): void {
    this.store.setReachable(false);
  }

  /** The window gained focus. */
  focused(): void {
    this.store.resync();
  }

  /** The store's readiness, computer or open conversation changed. */
  storeChanged(selectedId: string | null): void {
    const { store, app } = this;
    if (selectedId && store.ready && store.machineId === selectedId) app.rememberSession(selectedId, store.sessionId);
  }
}

/** Runs the machine binding for as long as the root view lives, and keeps Health polled. */
export function useMachineBinding(app: AppStore): void {
  const machine = useStore(app, (s) => s.machines.find((m) => m.id === s.activeMachineId));
  const id = machine?.id ?? null;
  const url = machine ? base_url(machine) : "";
  const pairing = machine ? needs_pairing(machine) : false;

  const conversations = useConversationStore();
  const binding = useRef<MachineBinding | null>(null);
  binding.current ??= new MachineBinding(conversations, app, (text) => log(text, "info"));

  // Only a change of computer, route or pairing state re-binds; a rename does not.
  useEffect(() => binding.current?.select(machine), [id, url, pairing]);
  const name = machine?.name ?? "";
  useEffect(() => binding.current?.renamed(id, name), [id, url, pairing, name]);

  const sessionId = useConversation((c) => c.sessionId);
  const ready = useConversation((c) => c.ready);
  const boundTo = useConversation((c) => c.machineId);
  useEffect(() => binding.current?.storeChanged(id), [id, ready, boundTo, sessionId]);

  useEffect(() => {
    const focus = () => binding.current?.focused();
    window.addEventListener("focus", focus);
    return () => window.removeEventListener("focus", focus);
  }, []);

  // After the binding above, so that a computer bound while it is offline is told so.
  const health = useHealth(machine);
  const failed = health.status === "error";
  const answered = health.dataUpdatedAt;
  useEffect(() => {
    if (failed) binding.current?.healthFailed();
    else if (answered > 0) binding.current?.healthAnswered();
  }, [failed, answered, id, url, pairing]);
}
