import { useEffect, useRef } from "react";
import { toast } from "../components/toaster";
import { useAppStore } from "../frame/context";
import { useStore } from "../stores/store";
import type { AppStore } from "../stores/app-store";
import { detect, notification_text, open_notified, signature, wanted, window_title, type NotificationEvent, type Snapshot } from "./notifications";
import { waiting_list, type SessionSource } from "./waiting";
import { notification_permission } from "../notifications/permission";

export const NEEDS_TOAST_MS = 8000;
export const OTHER_TOAST_MS = 4000;
export const SILENT_TAG_PREFIX = "silent:";

function system_notification(app: AppStore, event: NotificationEvent, text: string, detail: string): void {
  if (notification_permission() !== "granted") return;
  const notify = app.state.notify;
  if (notify.background && document.visibilityState === "visible" && document.hasFocus()) return;
  const silent = !notify.sound;
  // The desktop shell sees a notification's tag but not its "silent" flag, so the tag says it too.
  const tag = `${silent ? SILENT_TAG_PREFIX : ""}${event.machineId}/${event.session.id}`;
  const shown = new Notification(`Qel · ${text}`, { body: detail, silent, tag });
  shown.onclick = () => {
    window.focus();
    open_notified(app, event);
    shown.close();
  };
}

/** Turns changes of the conversations into toasts and system notifications; titles the window. */
export function useNotifications(sources: readonly SessionSource[]): void {
  const app = useAppStore();
  const machines = useStore(app, (s) => s.machines);
  const snapshot = useRef<Snapshot>(new Map());
  const sig = signature(sources);
  const count = waiting_list(sources).length;

  useEffect(() => {
    document.title = window_title(count);
  }, [count]);

  useEffect(() => {
    for (const event of detect(snapshot.current, sources)) {
      if (!wanted(event, app.state.notify)) continue;
      const text = notification_text(event);
      const detail = machines.find((m) => m.id === event.machineId)?.name ?? "";
      const open = () => open_notified(app, event);
      if (!(event.kind === "done" && document.visibilityState === "visible")) {
        toast(text, {
          description: detail,
          duration: event.kind === "needs" ? NEEDS_TOAST_MS : OTHER_TOAST_MS,
          action: { label: "Open", onClick: open },
        });
      }
      system_notification(app, event, text, detail);
    }
    // Only the fields that can raise something decide when to compare again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sig]);
}
