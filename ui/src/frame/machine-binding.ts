import { useEffect } from "react";
import { log } from "../bridge/app-log";
import { useConversationStore, useConversation } from "../conversations/context";
import { history_key } from "../pairing/tokens";
import { useHealth } from "../daemon/health";
import { base_url, needs_pairing } from "../pairing/addresses";
import type { AppStore } from "../stores/app-store";
import { useStore } from "../stores/store";

/**
 * Keeps the root view bound to the selected computer: announces it when its id, route or pairing
 * state changes, and keeps its Health polled for as long as it is selected.
 */
export function useMachineBinding(app: AppStore): void {
  const machine = useStore(app, (s) => s.machines.find((m) => m.id === s.activeMachineId));
  const id = machine?.id ?? null;
  const url = machine ? base_url(machine) : "";
  const pairing = machine ? needs_pairing(machine) : false;
  const name = machine?.name ?? "";

  const conversations = useConversationStore();
  useEffect(() => {
    // A removed computer's copies are gone: what was still waiting to be saved must not return.
    const bound = conversations.machineId;
    if (bound && !app.state.machines.some((m) => m.id === bound)) conversations.forgetComputer();
    if (!id || pairing || !machine || url === "") {
      conversations.detach();
      return;
    }
    log(`selected machine: ${name}`, "info");
    // Only a change of computer, route or pairing state re-binds; a rename does not.
    void conversations.setMachine(id, url, app.savedSession(id), history_key(machine));
  }, [id, url, pairing]);

  // The open conversation is remembered per computer, so that selecting it again reopens it.
  const sessionId = useConversation((c) => c.sessionId);
  const ready = useConversation((c) => c.ready);
  const boundTo = useConversation((c) => c.machineId);
  useEffect(() => {
    if (id && ready && boundTo === id) app.rememberSession(id, sessionId);
  }, [id, ready, boundTo, sessionId]);

  useHealth(machine);
}
