import { RotateCw } from "lucide-react";
import { Button } from "../components/button";
import { cn } from "../components/cn";
import { Spinner } from "../components/spinner";
import type { Machine } from "../stores/app-state";
import { is_running, operation_text, type ComputerMaintenance } from "./maintenance";

/** " · <n> task(s) running" while turns run, else nothing. */
export const tasks_text = (n: number) => (n > 0 ? ` · ${n} task${n === 1 ? "" : "s"} running` : "");

/** The banner's text, or null when it does not show. */
export function restart_banner_text(name: string, m: Pick<ComputerMaintenance, "config" | "op" | "tasks">): string | null {
  const pending = m.config?.pendingRestart === true;
  if (!pending && !m.op) return null;
  if (m.op && (is_running(m.op) || !pending)) return operation_text(m.op);
  return `Restart qeld on ${name} to apply${tasks_text(m.tasks)}`;
}

/** Saved changes waiting for a restart of the daemon, or the operation that runs or last ran. */
export function RestartBanner({ machine, maintenance: m }: { machine: Machine; maintenance: ComputerMaintenance }) {
  const text = restart_banner_text(machine.name, m);
  if (text === null) return null;
  const pending = m.config?.pendingRestart === true;
  const failed = m.op?.state === "failed" || m.op?.state === "rolled-back";
  return (
    <div
      role="status"
      data-testid="restart-banner"
      className={cn(
        "flex items-center justify-between gap-3 rounded-lg border px-3 py-2 text-[12.5px]",
        failed ? "border-danger/40 bg-danger/10 text-danger" : pending ? "border-warning/40 bg-warning/10 text-warning" : "border-border",
      )}
    >
      <span className="min-w-0">{text}</span>
      {pending && m.config?.canRestart !== false && (
        <Button size="sm" variant="secondary" disabled={m.busy || m.tasks > 0} onClick={() => void m.run("restart")}>
          {m.busy && m.op?.action === "restart" ? <Spinner /> : <RotateCw size={13} aria-hidden />} Restart to apply
        </Button>
      )}
    </div>
  );
}
