import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { Button } from "../components/button";
import { Spinner } from "../components/spinner";
import { TextField } from "../components/text-field";
import { useAppStore } from "../frame/context";
import { LOCAL_STATUS_KEY, local_install, local_service, local_setup, local_supported, pair_local, useLocalStatus } from "../pairing/local";
import { message_of } from "./commands";
import { setup_plan } from "./rules";

/** A spinner and the action in progress. */
export function BusyLabel({ label }: { label: string }) {
  return (
    <span role="status" className="inline-flex items-center gap-1.5 text-[12px] text-muted-foreground">
      <Spinner /> {label}…
    </span>
  );
}

/** Installs or starts qeld on this computer and pairs with it; hands the paired computer's id on. */
export function LocalSetupCard({ onDone, onCancel }: { onDone: (machineId: string) => void; onCancel?: () => void }) {
  const status = useLocalStatus();
  if (status.isPending) return <BusyLabel label="Checking this computer" />;
  if (!status.data || !local_supported(status.data)) return null;
  return <SetupCard status={status.data} onDone={onDone} onCancel={onCancel} />;
}

function SetupCard({
  status,
  onDone,
  onCancel,
}: {
  status: NonNullable<ReturnType<typeof useLocalStatus>["data"]>;
  onDone: (machineId: string) => void;
  onCancel?: () => void;
}) {
  const app = useAppStore();
  const queries = useQueryClient();
  const plan = setup_plan(status);
  const [folder, setFolder] = useState(plan.folder);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState("");
  const blocked = busy !== null || (plan.installNeeded && !folder.trim().startsWith("/"));

  const act = async () => {
    setError("");
    try {
      if (!plan.running) {
        if (plan.installNeeded) {
          setBusy("Installing qeld");
          await local_install((step) => setBusy(step));
        }
        setBusy("Starting qeld");
        if (plan.installNeeded || !status.configured) await local_setup(folder.trim());
        else await local_service("start");
      }
      setBusy("Connecting");
      onDone(await pair_local(app));
    } catch (e) {
      setError(message_of(e));
    } finally {
      setBusy(null);
      void queries.invalidateQueries({ queryKey: LOCAL_STATUS_KEY });
    }
  };

  return (
    <div className="flex flex-col gap-3 rounded-lg border border-border p-4" data-testid="local-setup">
      <p>{plan.text}</p>
      {plan.folderShown && (
        <div className="flex flex-col gap-1">
          <label htmlFor="local-workdir" className="text-[12px] font-medium text-muted-foreground">
            Agents work in
          </label>
          <TextField
            id="local-workdir"
            value={folder}
            spellCheck={false}
            className="font-mono"
            disabled={busy !== null}
            onChange={(e) => setFolder(e.target.value)}
          />
          <p className="text-[12px] text-muted-foreground">Created if missing; you can change it later.</p>
        </div>
      )}
      {error && (
        <p role="alert" className="text-[12px] text-danger">
          {error}
        </p>
      )}
      <div className="flex items-center justify-end gap-2">
        {busy !== null && <BusyLabel label={busy} />}
        {busy === null && onCancel && (
          <Button variant="secondary" onClick={onCancel}>
            Cancel
          </Button>
        )}
        <Button autoFocus disabled={blocked} onClick={() => void act()}>
          {plan.action}
        </Button>
      </div>
    </div>
  );
}
