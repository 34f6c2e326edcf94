import { FolderOpen } from "lucide-react";
import { Button } from "../components/button";
import { useAppStore } from "../frame/context";
import { base_url } from "../pairing/addresses";
import { useFilesButtonMachine } from "./files-machine";
import { deferred } from "../frame/deferred";

// The transfer queue's code stays out of the start-up script: no transfer moves before the first
// frame (kept ones come back paused), and the Files dialog that starts them loads it anyway.
const TransferProgress = deferred(() => import("./transfer-progress").then((m) => m.TransferProgress));

/** Opens the Files dialog; while transfers of the computer run it shows how far they are. */
export function FilesButton() {
  const app = useAppStore();
  const machine = useFilesButtonMachine();
  if (!machine) return null;
  return (
    <Button variant="ghost" size="sm" onClick={() => app.set({ filesOpen: true })}>
      <FolderOpen size={15} />
      Files
      <TransferProgress machineId={machine.id} base={base_url(machine)} />
    </Button>
  );
}
