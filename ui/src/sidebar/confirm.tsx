import { useState } from "react";
import { Button } from "../components/button";
import { Dialog } from "../components/dialog";
import { Spinner } from "../components/spinner";

export interface Confirmation {
  title: string;
  text: string;
  action: string;
  danger?: boolean;
  /** An action that answers a promise keeps the dialog open, its button busy, until it has ended. */
  run: () => void | Promise<unknown>;
}

/** Asks before an action that loses something: "Cancel" or the action's own button. */
export function ConfirmDialog({ confirmation, onClose }: { confirmation: Confirmation | null; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const act = () => {
    if (busy) return;
    const work = confirmation?.run();
    if (!(work instanceof Promise)) return onClose();
    setBusy(true);
    void work
      .catch(() => {})
      .finally(() => {
        setBusy(false);
        onClose();
      });
  };
  // While the action runs the buttons stay focusable but do nothing, and the dialog stays.
  return (
    <Dialog open={confirmation !== null} onOpenChange={(open) => !open && !busy && onClose()} title={confirmation?.title ?? ""} closeButton={false}>
      <p className="mt-2 text-[13px]">{confirmation?.text}</p>
      <div className="mt-5 flex justify-end gap-2">
        <Button variant="secondary" aria-disabled={busy || undefined} className="aria-disabled:opacity-45" onClick={() => !busy && onClose()}>
          Cancel
        </Button>
        <Button variant={confirmation?.danger ? "danger" : "default"} aria-busy={busy || undefined} onClick={act}>
          {busy && <Spinner />}
          {confirmation?.action}
        </Button>
      </div>
    </Dialog>
  );
}

const DESKTOP_LOSS = "Its desktop closes; open windows are lost. ";

export function delete_text(title: string, computer: string, desktops: boolean): string {
  return `"${title}" and its screenshots are removed from ${computer}. ${desktops ? DESKTOP_LOSS : ""}This cannot be undone.`;
}

export function archive_text(title: string, computer: string, desktops: boolean): string {
  return `"${title}" moves to Archived. ${desktops ? DESKTOP_LOSS : ""}Files and screenshots stay on ${computer}.`;
}

export const CLOSE_DESKTOP_TEXT = "The running turn stops and open windows close. Files and browser logins are kept.";
