import { Usb } from "lucide-react";
import { usb_available } from "../bridge/preview";
import { Button } from "../components/button";
import { Tooltip } from "../components/tooltip";
import { useApp, useAppStore } from "../frame/context";
import { needs_pairing } from "../pairing/addresses";
import { useStore } from "../stores/store";
import { active_shares, usbStore } from "./usb-store";

/**
 * Opens the USB dialog of the selected computer; it counts that computer's active shares. Only
 * inside the desktop app, and never for this computer's own daemon.
 */
export function UsbEntry() {
  const app = useAppStore();
  const machine = useApp((s) => s.machines.find((m) => m.id === s.activeMachineId));
  const count = useStore(usbStore, (shares) => (machine ? active_shares(shares, machine.id).length : 0));
  if (!usb_available() || !machine || machine.local || needs_pairing(machine)) return null;
  return (
    <Tooltip content="USB devices">
      <Button
        variant="ghost"
        size="sm"
        aria-label="USB devices"
        data-usb-shares={count}
        onClick={() => app.set({ usbOpen: true })}
      >
        <Usb size={15} />
        {count > 0 ? `USB · ${count}` : "USB"}
      </Button>
    </Tooltip>
  );
}
