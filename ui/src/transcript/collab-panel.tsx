import { useMemo, useState } from "react";
import { Users } from "lucide-react";
import type { CollabRequest } from "../conversations/types";
import { Dialog } from "../components/dialog";
import { Button } from "../components/button";
import { cn } from "../components/cn";
import { NEEDS_YOU_REQUEST_STATUSES, OPEN_REQUEST_STATUSES, read_request, request_status_label } from "./collab";
import { MarkdownView } from "./markdown-view";

const is_open = (r: CollabRequest) => OPEN_REQUEST_STATUSES.has(r.status ?? "");

function StatusLabel({ status }: { status?: string }) {
  return <span className={cn(NEEDS_YOU_REQUEST_STATUSES.has(status ?? "") && "text-danger")}>{request_status_label(status)}</span>;
}

/** Requests between this conversation's agent and others: open ones, and closed ones until dismissed. */
export function CollabPanel({
  requests: received,
  sessionId,
  baseUrl,
  cancelRequest,
}: {
  requests: readonly CollabRequest[];
  sessionId: string | null;
  baseUrl: string;
  cancelRequest: (id: string, stopTurn: boolean) => Promise<string>;
}) {
  const requests = useMemo(() => received.map(read_request), [received]);
  const [dismissed, setDismissed] = useState<ReadonlySet<string>>(new Set());
  const [openId, setOpenId] = useState<string | null>(null);
  const [turnKept, setTurnKept] = useState("");
  const [working, setWorking] = useState(false);
  const rows = requests.filter((r) => is_open(r) || !dismissed.has(r.id));
  const shown = requests.find((r) => r.id === openId);
  if (rows.length === 0 && !shown) return null;

  const cancel = async (request: CollabRequest, stop: boolean) => {
    setWorking(true);
    try {
      const kept = await cancelRequest(request.id, stop);
      if (stop && kept) setTurnKept(kept);
    } finally {
      setWorking(false);
    }
  };

  return (
    <section aria-label="Collaboration requests" className="mx-auto mb-3 w-full max-w-[760px] rounded-lg border border-border bg-panel px-3 py-2">
      <div className="mb-1 flex items-center gap-1.5 text-[11.5px] font-semibold text-muted-foreground">
        <Users size={13} aria-hidden /> Requests
      </div>
      <ul className="flex flex-col">
        {rows.map((r) => (
          <li key={r.id} className="flex items-center gap-2">
            <button
              type="button"
              className="min-w-0 flex-1 truncate rounded px-1 py-0.5 text-left text-[12.5px] hover:bg-muted"
              onClick={() => {
                setTurnKept("");
                setOpenId(r.id);
              }}
            >
              {r.from === sessionId ? `To ${r.toName ?? ""}` : `From ${r.fromName ?? ""}`}
              {" · "}
              <StatusLabel status={r.status} />
              {" · "}
              {r.text}
            </button>
            {!is_open(r) && (
              <Button size="sm" variant="ghost" onClick={() => setDismissed(new Set([...dismissed, r.id]))}>
                Dismiss
              </Button>
            )}
          </li>
        ))}
      </ul>
      <Dialog open={!!shown} onOpenChange={(open) => !open && setOpenId(null)} title={shown ? `${shown.fromName ?? ""} → ${shown.toName ?? ""}` : ""}>
        {shown && (
          <div className="mt-2 flex flex-col gap-3 text-[13px]">
            <StatusLabel status={shown.status} />
            <div>
              <h3 className="mb-0.5 text-[11.5px] font-semibold text-muted-foreground">Request</h3>
              <p className="whitespace-pre-wrap">{shown.text}</p>
            </div>
            {(shown.thread ?? []).map((entry, i) => (
              <div key={i}>
                <h3 className="mb-0.5 text-[11.5px] font-semibold text-muted-foreground">
                  {entry.kind === "clarification" ? `Question from ${shown.toName ?? ""}` : `Answer from ${shown.fromName ?? ""}`}
                </h3>
                <p className="whitespace-pre-wrap">{entry.text}</p>
              </div>
            ))}
            {shown.result && (
              <div>
                <h3 className="mb-0.5 text-[11.5px] font-semibold text-muted-foreground">Result</h3>
                <MarkdownView text={shown.result} baseUrl={baseUrl} />
              </div>
            )}
            {turnKept && <p className="text-muted-foreground">Its turn keeps running: {turnKept}.</p>}
            <div className="mt-1 flex justify-end gap-2">
              {is_open(shown) && (
                <Button variant="secondary" disabled={working} onClick={() => void cancel(shown, false)}>
                  Cancel request
                </Button>
              )}
              {shown.status === "in_progress" && (
                <Button variant="danger" disabled={working} onClick={() => void cancel(shown, true)}>
                  Cancel and stop its turn
                </Button>
              )}
              <Button variant="secondary" onClick={() => setOpenId(null)}>
                Close
              </Button>
            </div>
          </div>
        )}
      </Dialog>
    </section>
  );
}
