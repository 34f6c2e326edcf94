import { useApp } from "../frame/context";
import { needs_pairing } from "../pairing/addresses";
import type { Machine } from "../stores/app-state";

/** The computer whose files the Files dialog shows: the selected one, when it can be reached. */
export function useFilesMachine(): Machine | undefined {
  const machine = useApp((s) => s.machines.find((m) => m.id === s.activeMachineId));
  return machine && !machine.local && !needs_pairing(machine) ? machine : undefined;
}
