import { useEffect } from "react";
import { log } from "../bridge/app-log";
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

  useEffect(() => {
    if (!id || pairing) return;
    log(`selected machine: ${name}`, "info");
    // Only a change of computer, route or pairing state re-announces; a rename does not.
  }, [id, url, pairing]);

  useHealth(machine);
}
