import { Popover } from "radix-ui";
import { useQuery } from "@tanstack/react-query";
import type { Machine } from "../stores/app-state";
import { base_url, needs_pairing } from "../pairing/addresses";
import { has_feature, useHealth } from "../daemon/health";
import { queue_query_key } from "../daemon/requests";
import { get_queue } from "../daemon/requests";
import { Button } from "../components/button";
import { cn } from "../components/cn";
import { ProxyWarning } from "../pairing/proxy-warning";
import { useAppStore } from "../frame/context";
import { computer_status, type StatusTone } from "./status";
import { deferred } from "../frame/deferred";
import { ComputerIcon } from "../computer-settings/computer-icon";

const HealthChecks = deferred(() => import("./health-checks").then((m) => m.HealthChecks));

const DOT: Record<StatusTone, string> = {
  warning: "bg-warning",
  offline: "bg-muted-foreground/40",
  success: "bg-success",
  unknown: "bg-muted-foreground/25",
};

/** Name, status dot and text of the selected computer; its popover tells more and offers a re-check. */
export function ComputerStatusButton({ machine }: { machine: Machine }) {
  const app = useAppStore();
  const pairing = needs_pairing(machine);
  const url = base_url(machine);
  const health = useHealth(machine);
  const queue = useQuery({
    queryKey: queue_query_key(url),
    queryFn: () => get_queue(url),
    enabled: url !== "" && !pairing && has_feature(health.data, "queue"),
  });
  const failed = health.status === "error";
  const status = computer_status({ needsPairing: pairing, healthFailed: failed, health: health.data });
  const queued = queue.data?.queued?.length ?? 0;
  // Read aloud in parts, as the eye reads the icon, name, text and count set apart.
  const label = [machine.local ? "This computer" : "", machine.name, status.text, queued > 0 ? `${queued} queued` : ""].filter(Boolean).join(", ");
  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <button
          type="button"
          data-computer-status={status.tone}
          aria-label={label}
          className="inline-flex min-w-0 items-center gap-1.5 rounded-md px-1.5 py-0.5 text-[12px] text-muted-foreground hover:bg-muted hover:text-foreground"
        >
          <ComputerIcon machine={machine} size={13} />
          <span className="truncate">{machine.name}</span>
          <span aria-hidden className={cn("h-1.5 w-1.5 shrink-0 rounded-full", DOT[status.tone])} />
          {status.text && <span className={cn("shrink-0", status.tone === "warning" && "text-warning")}>{status.text}</span>}
          {queued > 0 && <span className="shrink-0">· {queued} queued</span>}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          align="start"
          sideOffset={6}
          className="z-50 flex w-[320px] flex-col gap-2 rounded-lg border border-border bg-popover p-3 text-[12.5px] text-foreground shadow-xl"
        >
          <p className="font-semibold">{machine.name}</p>
          <p className="break-all text-muted-foreground">
            {url}
            {typeof health.data?.apiVersion === "number" && ` · API v${health.data.apiVersion}`}
          </p>
          <div className="flex gap-2">
            {!pairing && (
              <Button size="sm" variant="secondary" onClick={() => void health.refetch()}>
                Check again
              </Button>
            )}
            {pairing && (
              <Button size="sm" onClick={() => app.openAdd(machine.id)}>
                Pair again
              </Button>
            )}
          </div>
          {failed && !pairing && (
            <>
              <p className="text-warning">qeld is not reachable. Check the address, network or VPN.</p>
              <ProxyWarning origin={url} />
            </>
          )}
          {health.data && <HealthChecks health={health.data} />}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
