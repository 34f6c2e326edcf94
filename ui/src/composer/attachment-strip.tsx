import { X } from "lucide-react";
import { Spinner } from "../components/spinner";
import { Tooltip } from "../components/tooltip";
import type { Attachment } from "./uploads";

/** Thumbnails of the draft's images: dimmed while uploading, marked when the upload failed. */
export function AttachmentStrip({ attachments, onRemove }: { attachments: readonly Attachment[]; onRemove: (key: string) => void }) {
  if (attachments.length === 0) return null;
  return (
    <ul aria-label="Attachments" className="flex flex-wrap gap-2 px-3 pt-3">
      {attachments.map((a) => {
        const busy = !a.id && !a.error;
        const thumb = (
          <li
            key={a.key}
            data-state={a.error ? "failed" : busy ? "uploading" : "ready"}
            className="group relative h-14 w-14 overflow-hidden rounded-lg border border-border bg-muted"
          >
            <img src={a.preview} alt={a.name} className={busy || a.error ? "h-full w-full object-cover opacity-40" : "h-full w-full object-cover"} />
            {busy && (
              <span className="absolute inset-0 flex items-center justify-center text-foreground">
                <Spinner size={16} />
              </span>
            )}
            {a.error && (
              <span className="absolute inset-x-0 bottom-0 bg-danger/90 py-px text-center text-[10px] font-medium text-white">failed</span>
            )}
            <button
              type="button"
              aria-label={`Remove ${a.name}`}
              onClick={() => onRemove(a.key)}
              className="absolute top-0.5 right-0.5 inline-flex h-4.5 w-4.5 items-center justify-center rounded-full bg-black/65 text-white opacity-0 group-hover:opacity-100 focus:opacity-100"
            >
              <X size={11} strokeWidth={3} />
            </button>
          </li>
        );
        return a.error ? (
          <Tooltip key={a.key} content={a.error}>
            {thumb}
          </Tooltip>
        ) : (
          thumb
        );
      })}
    </ul>
  );
}
