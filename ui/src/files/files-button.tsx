import { FolderOpen } from "lucide-react";
import { Button } from "../components/button";
import { useAppStore } from "../frame/context";
import { base_url } from "../pairing/addresses";
import { useFilesButtonMachine } from "./files-machine";
import { groups_of, useTransfers } from "./queue";
import { percent } from "./queue";

/** Opens the Files dialog; while transfers of the computer run it shows how far they are. */
export function FilesButton() {
  const app = useAppStore();
  const machine = useFilesButtonMachine();
  const records = useTransfers();
  if (!machine) return null;
  const moving = groups_of(records, machine.id, base_url(machine)).filter((g) => g.status === "running" || g.status === "queued");
  const bytes = moving.reduce((n, g) => n + g.bytes, 0);
  const size = moving.reduce((n, g) => n + g.size, 0);
  return (
    <Button variant="ghost" size="sm" onClick={() => app.set({ filesOpen: true })}>
      <FolderOpen size={15} />
      Files
      {moving.length > 0 && (
        <span aria-label="Transfer progress" className="tabular-nums text-muted-foreground">
          {percent(bytes, size)}%
        </span>
      )}
    </Button>
  );
}
