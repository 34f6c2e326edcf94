import { groups_of, percent, useTransfers } from "./queue";

/** How far the computer's running and queued transfers are, or nothing while none move. */
export function TransferProgress({ machineId, base }: { machineId: string; base: string }) {
  const records = useTransfers();
  const moving = groups_of(records, machineId, base).filter((g) => g.status === "running" || g.status === "queued");
  if (moving.length === 0) return null;
  const bytes = moving.reduce((n, g) => n + g.bytes, 0);
  const size = moving.reduce((n, g) => n + g.size, 0);
  return (
    <span aria-label="Transfer progress" className="tabular-nums text-muted-foreground">
      {percent(bytes, size)}%
    </span>
  );
}
