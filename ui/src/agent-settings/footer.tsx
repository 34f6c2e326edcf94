import type { ReactNode } from "react";
import { RestartBanner } from "../computer-settings/restart-banner";
import type { ComputerMaintenance } from "../computer-settings/maintenance";
import { Section } from "../settings/parts";
import type { Machine } from "../stores/app-state";

// Pieces shared by the Agents tab and an agent's page.

export const TONE = { success: "text-success", warning: "text-warning", muted: "text-muted-foreground", danger: "text-danger" } as const;

/** A settings section with a line of explanation under it. */
export function FooterSection({ title, footer, children }: { title: string; footer?: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <Section title={title}>{children}</Section>
      {footer && <p className="px-1 text-[12px] text-muted-foreground">{footer}</p>}
    </div>
  );
}

/**
 * The configuration's error and the restart banner, closing both the list and an agent's page; the
 * list also says there when its preferences could not be read.
 */
export function MaintenanceFooter({ machine, maintenance, readError = "" }: { machine: Machine; maintenance: ComputerMaintenance; readError?: string }) {
  const error = maintenance.error || maintenance.configError;
  return (
    <>
      {readError && (
        <p role="alert" className="text-[12px] text-danger">
          {readError}
        </p>
      )}
      {error && (
        <p role="alert" className="text-[12px] text-danger">
          {error}
        </p>
      )}
      <RestartBanner machine={machine} maintenance={maintenance} />
    </>
  );
}
