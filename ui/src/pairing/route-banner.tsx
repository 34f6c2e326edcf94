import { TriangleAlert } from "lucide-react";
import { useHealth } from "../daemon/health";
import { address_label, needs_pairing, route_address } from "./addresses";
import { useApp, useAppStore } from "../frame/context";
import { Button } from "../components/button";
import { ProxyWarning } from "./proxy-warning";

/** Offers another address of the selected computer when the one in use needs pairing or is unreachable. */
export function RouteBanner() {
  const app = useAppStore();
  const machine = useApp((s) => s.machines.find((m) => m.id === s.activeMachineId));
  const health = useHealth(machine);
  if (!machine) return null;
  const route = route_address(machine);
  const other = machine.addresses.find((a) => a.id !== route?.id);
  if (!route || !other) return null;
  const pairing = needs_pairing(machine);
  const unreachable = !pairing && health.isError && health.data === undefined;
  if (!pairing && !unreachable) return null;
  return (
    <div role="status" className="flex flex-wrap items-center gap-2 border-b border-border bg-panel px-4 py-2 text-[12px]">
      <TriangleAlert size={14} className="text-warning" aria-hidden />
      <span>
        {address_label(machine, route)} {pairing ? "needs pairing" : "not reachable"}
      </span>
      {unreachable && <ProxyWarning origin={route.url} />}
      <Button size="sm" variant="secondary" onClick={() => app.selectRoute(machine.id, other.id)}>
        Use {address_label(machine, other)}
      </Button>
    </div>
  );
}
