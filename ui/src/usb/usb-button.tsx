import { Usb } from "lucide-react";
import { usb_available } from "../bridge/preview";
import { Button } from "../components/button";
import { Tooltip } from "../components/tooltip";
import { useApp, useAppStore } from "../frame/context";
import { needs_pairing } from "../pairing/addresses";
import { has_feature, useHealth } from "../daemon/health";
import { useStore } from "../stores/store";
import { active_shares, usbStore } from "./usb-store";

/** The USB button's tooltip (and name): what it offers, or how many devices are lent. */
export function usb_button_label(shares: number): string {
  return shares > 0 ? `${shares} USB device${shares > 1 ? "s" : ""} shared` : "Share a USB device";
}

/**
 * Opens the USB dialog of the selected computer; it counts that computer's active shares. Only
 * inside the desktop app, for a computer that can take USB devices, and never for this
 * computer's own daemon.
 */
export function UsbEntry() {
  const app = useAppStore();
  const machine = useApp((s) => s.machines.find((m) => m.id === s.activeMachineId));
  const health = useHealth(machine);
  const count = useStore(usbStore, (shares) => (machine ? active_shares(shares, machine.id).length : 0));
  const button =
    usb_available() && machine && !machine.local && !needs_pairing(machine) && has_feature(health.data, "usbRedirection");
  const label = usb_button_label(count);
  if (!button) return null;
  return (
    <Tooltip content={label}>
      <Button variant="ghost" size="icon" aria-label={label} data-usb-shares={count} onClick={() => app.set({ usbOpen: true })} className="relative">
        <Usb size={15} />
        {count > 0 && <span data-usb-dot aria-hidden className="absolute top-1 right-1 size-1.5 rounded-full bg-success" />}
      </Button>
    </Tooltip>
  );
}
