import { useApp } from "../frame/context";
import { needs_pairing } from "../pairing/addresses";
import type { Machine } from "../stores/app-state";

/**
 * The computer the Files dialog serves: the selected one, unless it is this computer's own daemon.
 * One that needs pairing keeps its dialog, so its transfers can say why they stopped.
 */
export function useFilesMachine(): Machine | undefined {
  const machine = useApp((s) => s.machines.find((m) => m.id === s.activeMachineId));
  return machine && !machine.local ? machine : undefined;
}

/** The computer the header's Files button opens the dialog for: none while it needs pairing. */
export function useFilesButtonMachine(): Machine | undefined {
  const machine = useFilesMachine();
  return machine && !needs_pairing(machine) ? machine : undefined;
}
