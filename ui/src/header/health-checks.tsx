import { CircleCheck, CircleAlert, CircleHelp } from "lucide-react";
import type { Health } from "../daemon/health";
import { check_state, sorted_checks } from "../computer-settings/status";

/** Every check the daemon reports about itself, known ones first in their usual order. */
export function HealthChecks({ health }: { health: Health }) {
  const checks = sorted_checks(health);
  if (checks.length === 0) return null;
  return (
    <ul aria-label="Health checks" className="flex flex-col gap-1 border-t border-border pt-2">
      {checks.map(({ key, label, check }) => {
        const state = check_state(check);
        return (
          <li key={key} className="flex items-start gap-1.5">
            {state === "unknown" ? (
              <CircleHelp size={13} aria-label="Unknown" className="mt-px shrink-0 text-muted-foreground" />
            ) : state === "ok" ? (
              <CircleCheck size={13} aria-label="OK" className="mt-px shrink-0 text-success" />
            ) : (
              <CircleAlert size={13} aria-label="Failing" className="mt-px shrink-0 text-danger" />
            )}
            <span className="min-w-0">
              <span className="font-medium">{label}</span>
              {check.detail && <span className="block text-muted-foreground">{check.detail}</span>}
            </span>
          </li>
        );
      })}
    </ul>
  );
}
