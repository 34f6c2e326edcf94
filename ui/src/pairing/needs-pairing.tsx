import { useState } from "react";
import { Button } from "../components/button";
import { Logo } from "../components/logo";
import { Spinner } from "../components/spinner";
import { useAppStore } from "../frame/context";
import { pair_local } from "./local";
import type { Machine } from "../stores/app-state";
import { RouteBanner } from "./route-banner";

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The selected computer no longer accepts this device. */
export function NeedsPairingView({ machine }: { machine: Machine }) {
  const app = useAppStore();
  return (
    <>
      <RouteBanner />
      <div className="flex flex-1 items-center justify-center p-8">
        <div className="flex max-w-[420px] flex-col items-center gap-3 rounded-xl border border-border bg-panel p-6 text-center">
          <Logo size={40} />
          <h1 className="text-[15px] font-semibold">{machine.name} needs pairing</h1>
          <p className="text-muted-foreground">
            Run <code className="rounded bg-code px-1">qeld link</code> on {machine.name} and paste the new link. Its
            conversations are kept.
          </p>
          <Button onClick={() => app.openAdd(machine.id)}>Pair again</Button>
        </div>
      </div>
    </>
  );
}

/** This computer's own daemon no longer accepts the app: pair with it again in one step. */
export function ReconnectView({ machine }: { machine: Machine }) {
  const app = useAppStore();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const reconnect = async () => {
    setBusy(true);
    setError("");
    try {
      await pair_local(app);
    } catch (e) {
      setError(message_of(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="flex flex-1 items-center justify-center p-8">
      <div className="flex max-w-[420px] flex-col items-center gap-3 text-center">
        <Logo size={40} />
        <h1 className="text-[15px] font-semibold">Reconnect {machine.name}</h1>
        <p className="text-muted-foreground">
          qeld on this computer no longer accepts this app: its access was removed or reset. Reconnect to pair again.
        </p>
        <Button disabled={busy} onClick={() => void reconnect()}>
          {busy && <Spinner />} Reconnect this computer
        </Button>
        {error && (
          <p role="alert" className="text-[12px] text-danger">
            {error}
          </p>
        )}
      </div>
    </div>
  );
}
