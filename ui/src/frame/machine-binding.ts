import { useEffect, useRef } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { log } from "../bridge/app-log";
import { useConversationStore, useConversation } from "../conversations/context";
import type { Session, SyncState } from "../conversations/types";
import { sessions_query_key } from "../events/waiting";
import { copies_kept, history_key } from "../pairing/tokens";
import { health_silent, useHealth } from "../daemon/health";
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
  setMachine(machineId: string, baseUrl: string, remembered: string | null | undefined, key: string, name: string, lastListed: readonly Session[]): unknown;
  rename(machineId: string, name: string): void;
  detach(): void;
  forgetComputer(): void;
  keepComputers(keys: ReadonlySet<string>): void;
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
    /** The list a computer gave last at an address, while another computer was selected. */
    private readonly lastListed: (baseUrl: string) => readonly Session[] | undefined = () => undefined,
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
    void store.setMachine(machine.id, url, remembered, history_key(machine), machine.name, this.lastListed(url) ?? []);
  }

  /**
   * The paired computers changed. One removed while another was selected leaves nothing behind: its
   * key is the server id once known, else its own id, so both stand for a computer still paired.
   */
  computersChanged(machines: readonly Machine[]): void {
    this.store.keepComputers(new Set(machines.flatMap((m) => [m.id, history_key(m)])));
  }

  /**
   * The selected computer's name changed without a re-binding: a pairing names the computer after
   * its address first and after the name its daemon gives once it has answered, and a rename in
   * the settings keeps the conversation open. The store's words of a failure take the new name.
   */
  renamed(machine: Machine | undefined): void {
    if (machine) this.store.rename(machine.id, machine.name);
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
  const client = useQueryClient();
  const binding = useRef<MachineBinding | null>(null);
  binding.current ??= new MachineBinding(conversations, app, (text) => log(text, "info"), copies_kept, (at) =>
    client.getQueryData<Session[]>(sessions_query_key(at)),
  );

  // Only a change of computer, route or pairing state re-binds; a rename does not.
  useEffect(() => binding.current?.select(machine), [id, url, pairing]);
  const machines = useStore(app, (s) => s.machines);
  useEffect(() => binding.current?.computersChanged(machines), [machines]);
  const name = machine?.name ?? "";
  useEffect(() => binding.current?.renamed(machine), [id, name]);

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
  // The header reads any failed Health read as "Offline"; sending stops only when the computer gave
  // no answer at all: one that answers its Health with an error still takes conversations.
  const failed = health.status === "error" && health_silent(health.error);
  const answered = health.dataUpdatedAt;
  useEffect(() => {
    if (failed) binding.current?.healthFailed();
    else if (answered > 0) binding.current?.healthAnswered();
  }, [failed, answered, id, url, pairing]);
}
