import { CircleCheck, CircleAlert, CircleHelp } from "lucide-react";
import type { Health } from "../daemon/health";

/** Every check the daemon reports about itself, failing ones first. */
export function HealthChecks({ health }: { health: Health }) {
  const checks = Object.entries(health.checks ?? {}).sort(([, a], [, b]) => Number(a.ok) - Number(b.ok));
  if (checks.length === 0) return null;
  return (
    <ul aria-label="Health checks" className="flex flex-col gap-1 border-t border-border pt-2">
      {checks.map(([name, check]) => (
        <li key={name} className="flex items-start gap-1.5">
          {check.unknown ? (
            <CircleHelp size={13} aria-label="Unknown" className="mt-px shrink-0 text-muted-foreground" />
          ) : check.ok ? (
            <CircleCheck size={13} aria-label="OK" className="mt-px shrink-0 text-success" />
          ) : (
            <CircleAlert size={13} aria-label="Failing" className="mt-px shrink-0 text-warning" />
          )}
          <span className="min-w-0">
            <span className="font-medium">{name}</span>
            {check.detail && <span className="block text-muted-foreground">{check.detail}</span>}
          </span>
        </li>
      ))}
    </ul>
  );
}
