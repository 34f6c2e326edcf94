import { Dialog as D } from "radix-ui";
import { useState } from "react";
import { Button } from "../components/button";
import { useDialogFocusReturn } from "../components/dialog-focus";
import { useStore } from "../stores/store";
import { progress_text } from "./format";
import { turnBusy } from "./turn-busy";
import { updates, type UpdateStateValue } from "./update-state";

const banner_shown = (s: UpdateStateValue) =>
  s.phase === "available" || s.phase === "installing" || s.phase === "installed" || (s.phase === "error" && s.update !== null);

/** The line at the top of the window while an update is found, installing or has failed. */
export function UpdateBanner() {
  const state = useStore(updates, (s) => s);
  const busy = useStore(turnBusy, (b) => b);
  const [asking, setAsking] = useState(false);
  if (!banner_shown(state) && !asking) return null;
  let body;
  if (state.phase === "available" && state.update) {
    body = (
      <>
        <span>
          Qel {state.update.version} is available.{busy && " Finish the current turn before updating."}
        </span>
        <Button size="sm" disabled={busy} onClick={() => setAsking(true)}>
          Update…
        </Button>
      </>
    );
  } else if (state.phase === "installing") {
    body = <span>Installing update… {progress_text(state.downloaded, state.total)}</span>;
  } else if (state.phase === "installed") {
    body = <span>{state.error || "Update installed. Restarting…"}</span>;
  } else if (state.phase === "error") {
    body = (
      <>
        <span>Update failed. Your current App is still available.</span>
        <Button size="sm" variant="secondary" onClick={() => void updates.check()}>
          Retry
        </Button>
      </>
    );
  }
  return (
    <>
      {banner_shown(state) && (
        <div role="status" aria-live="polite" data-update-banner className="flex h-9 shrink-0 items-center justify-center gap-3 border-b border-border bg-accent-soft px-3 text-[12px]">
          {body}
        </div>
      )}
      <InstallDialog open={asking} onClose={() => setAsking(false)} />
    </>
  );
}

function InstallDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const state = useStore(updates, (s) => s);
  const busy = useStore(turnBusy, (b) => b);
  const returnFocus = useDialogFocusReturn(open);
  return (
    <D.Root open={open} onOpenChange={(next) => !next && onClose()}>
      <D.Portal>
        <D.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <D.Content onCloseAutoFocus={returnFocus} className="fixed top-1/2 left-1/2 z-50 w-[420px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 rounded-xl border border-border bg-popover p-5 text-foreground shadow-2xl">
          <D.Title className="text-[15px] font-semibold">Install Qel {state.update?.version}?</D.Title>
          <D.Description className="mt-2 text-muted-foreground">
            Qel restarts to finish. Send or copy any unsent text and attachments first; conversations stay on your computers.
          </D.Description>
          <div className="mt-4 flex justify-end gap-2">
            <Button variant="secondary" onClick={onClose}>
              Later
            </Button>
            <Button
              disabled={busy || state.phase !== "available"}
              onClick={() => {
                onClose();
                void updates.install();
              }}
            >
              Install and restart
            </Button>
          </div>
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}
