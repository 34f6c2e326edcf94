import { useState } from "react";
import { Logo } from "../components/logo";
import { Button } from "../components/button";
import { Spinner } from "../components/spinner";
import { useAppStore } from "./context";
import { local_supported, pair_local, useLocalStatus } from "../pairing/local";

/** Shown when no computer is selected. */
export function WelcomeView() {
  const app = useAppStore();
  const status = useLocalStatus();
  const loading = status.isLoading;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  const start_here = async () => {
    if (!status.data?.running) return app.openAdd(null, "local");
    setBusy(true);
    setError("");
    try {
      await pair_local(app);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center">
      <Logo size={56} />
      <h1 className="text-[20px] font-semibold">Welcome to Qel</h1>
      {local_supported(status.data) ? (
        <>
          <p className="text-muted-foreground">Chat with AI agents that work on this computer.</p>
          <Button disabled={busy || loading} onClick={() => void start_here()}>
            {busy && <Spinner />} Start with this computer
          </Button>
          {error && (
            <p role="alert" className="text-[12px] text-danger">
              {error}
            </p>
          )}
          <Button variant="link" onClick={() => app.openAdd(null, "link")}>
            Add another computer
          </Button>
        </>
      ) : (
        <>
          <p className="text-muted-foreground">Add a Mac or Linux computer running qeld.</p>
          <Button disabled={loading} onClick={() => app.openAdd(null, "link")}>
            Add a computer
          </Button>
        </>
      )}
      <Button variant="link" onClick={() => app.openSettings()}>
        What is Qel?
      </Button>
    </div>
  );
}
