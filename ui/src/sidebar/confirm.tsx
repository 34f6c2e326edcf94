import { Button } from "../components/button";
import { Dialog } from "../components/dialog";

export interface Confirmation {
  title: string;
  text: string;
  action: string;
  danger?: boolean;
  run: () => void;
}

/** Asks before an action that loses something: "Cancel" or the action's own button. */
export function ConfirmDialog({ confirmation, onClose }: { confirmation: Confirmation | null; onClose: () => void }) {
  return (
    <Dialog open={confirmation !== null} onOpenChange={(open) => !open && onClose()} title={confirmation?.title ?? ""} closeButton={false}>
      <p className="mt-2 text-[13px]">{confirmation?.text}</p>
      <div className="mt-5 flex justify-end gap-2">
        <Button variant="secondary" onClick={onClose}>
          Cancel
        </Button>
        <Button
          variant={confirmation?.danger ? "danger" : "default"}
          onClick={() => {
            confirmation?.run();
            onClose();
          }}
        >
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
