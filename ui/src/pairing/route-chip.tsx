import { ChevronDown } from "lucide-react";
import { address_label, host_text, route_address } from "./addresses";
import type { Machine } from "../stores/app-state";
import { useAppStore } from "../frame/context";
import { ContextMenuItem, Menu, MenuChoice, MenuContent, MenuLabel, MenuTrigger } from "../components/menu";

/** The address in use of a computer with several; opens the menu that switches between them. */
export function RouteChip({ machine }: { machine: Machine }) {
  const app = useAppStore();
  const route = route_address(machine);
  if (!route || machine.addresses.length < 2) return null;
  const label = address_label(machine, route);
  return (
    <Menu>
      <MenuTrigger
        aria-label={`Route to ${machine.name}: ${label}`}
        className="inline-flex h-5 items-center gap-0.5 rounded-full border border-border bg-background px-1.5 text-[11px] text-muted-foreground hover:text-foreground"
      >
        {label}
        <ChevronDown size={11} aria-hidden />
      </MenuTrigger>
      <MenuContent>
        <MenuLabel>Reach {machine.name} over</MenuLabel>
        {machine.addresses.map((a) => (
          <MenuChoice key={a.id} checked={a.id === route.id} onSelect={() => app.selectRoute(machine.id, a.id)}>
            <span className="flex flex-col py-0.5 leading-tight">
              <span>{address_label(machine, a)}</span>
              <span className="font-mono text-[11px] text-muted-foreground">{host_text(a.url)}</span>
            </span>
          </MenuChoice>
        ))}
      </MenuContent>
    </Menu>
  );
}

/** "Use <label>" items for a computer's menu; the address in use is shown but cannot be chosen. */
export function RouteItems({ machine }: { machine: Machine }) {
  const app = useAppStore();
  const route = route_address(machine);
  if (machine.addresses.length < 2) return null;
  return (
    <>
      {machine.addresses.map((a) => {
        const inUse = a.id === route?.id;
        return (
          <ContextMenuItem
            key={a.id}
            disabled={inUse}
            onSelect={() => {
              app.selectRoute(machine.id, a.id);
              app.selectMachine(machine.id);
            }}
          >
            Use {address_label(machine, a)}
            {inUse ? " (in use)" : ""}
          </ContextMenuItem>
        );
      })}
    </>
  );
}
