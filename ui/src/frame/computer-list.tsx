import { Laptop, Monitor, Plus } from "lucide-react";
import { IconButton } from "../components/icon-button";
import { ContextMenu, ContextMenuContent, ContextMenuTrigger } from "../components/menu";
import { cn } from "../components/cn";
import { needs_pairing } from "../pairing/addresses";
import type { Machine } from "../stores/app-state";
import { RouteChip, RouteItems } from "../views/route-chip";
import { useApp, useAppStore } from "./context";

/** The paired computers in their stored order; choosing one selects it. */
export function ComputerList() {
  const app = useAppStore();
  const machines = useApp((s) => s.machines);
  return (
    <nav aria-label="Computers" className="flex flex-col gap-0.5 px-2">
      <div className="flex items-center justify-between px-1.5 py-1">
        <h2 className="text-[11px] font-medium text-muted-foreground">Computers</h2>
        <IconButton label="Add a computer" size="icon-sm" icon={<Plus size={14} />} onClick={() => app.openAdd()} />
      </div>
      {machines.map((m) => (
        <ComputerRow key={m.id} machine={m} />
      ))}
    </nav>
  );
}

function ComputerRow({ machine }: { machine: Machine }) {
  const app = useAppStore();
  const selected = useApp((s) => s.activeMachineId === machine.id);
  const pairing = needs_pairing(machine);
  const Icon = machine.local ? Laptop : Monitor;
  const row = (
    <div
      data-computer={machine.id}
      className={cn("flex items-center gap-1.5 rounded-md px-1.5 py-1", selected && "bg-accent-soft")}
    >
      <button
        type="button"
        aria-current={selected ? "true" : undefined}
        onClick={() => app.selectMachine(machine.id)}
        className="flex min-w-0 flex-1 items-center gap-1.5 text-left"
      >
        <Icon size={14} className="shrink-0 text-muted-foreground" aria-label={machine.local ? "This computer" : undefined} />
        <span className="flex min-w-0 flex-col">
          <span className="truncate">{machine.name}</span>
          {pairing && <span className="text-[11px] leading-tight text-warning">Needs pairing</span>}
        </span>
      </button>
      <RouteChip machine={machine} />
    </div>
  );
  if (machine.addresses.length < 2) return row;
  return (
    <ContextMenu>
      <ContextMenuTrigger asChild>{row}</ContextMenuTrigger>
      <ContextMenuContent>
        <RouteItems machine={machine} />
      </ContextMenuContent>
    </ContextMenu>
  );
}
