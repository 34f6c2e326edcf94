import { Laptop, Monitor, Server } from "lucide-react";
import { cn } from "../components/cn";
import { useHealth } from "../daemon/health";
import { needs_pairing } from "../pairing/addresses";
import type { Machine } from "../stores/app-state";
import { computer_status, type ComputerStatus, type StatusDot as Dot } from "./status";

/** This computer's own daemon, a Linux box, or any other desktop. */
export function ComputerIcon({ machine, size = 14 }: { machine: Machine; size?: number }) {
  if (machine.local) return <Laptop size={size} role="img" aria-label="This computer" />;
  if (/linux/i.test(machine.name)) return <Server size={size} aria-hidden />;
  return <Monitor size={size} aria-hidden />;
}

const DOT: Record<Dot, string> = {
  warning: "bg-warning",
  off: "bg-muted-foreground/40",
  ok: "bg-success",
  danger: "bg-danger",
};

export function StatusDot({ dot, className }: { dot: Dot; className?: string }) {
  return <span aria-hidden data-dot={dot} className={cn("inline-block h-2 w-2 shrink-0 rounded-full", DOT[dot], className)} />;
}

/** The status of a computer from its pairing and its shared Health query. */
export function useComputerStatus(machine: Machine): ComputerStatus {
  const health = useHealth(machine);
  return computer_status({ needsPairing: needs_pairing(machine), healthFailed: health.status === "error", health: health.data });
}
