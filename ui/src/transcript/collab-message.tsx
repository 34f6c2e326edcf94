import type { CSSProperties } from "react";
import { Info } from "lucide-react";
import type { CollabRequest, Session, Task } from "../conversations/types";
import { avatar_letter, collab_entries, conversation_label, sender_hue, short_runner_label, type CollabEntry } from "./collab";
import { MarkdownView } from "./markdown-view";

function Entry({ entry, sessions, baseUrl, onOpen }: { entry: CollabEntry; sessions: readonly Session[]; baseUrl: string; onOpen: (id: string) => void }) {
  if (!entry.sender) {
    return (
      <p className="flex items-start gap-1.5 text-[12px] text-muted-foreground">
        <Info size={13} aria-hidden className="mt-px shrink-0" />
        <span>
          {entry.context ? `Request “${entry.context}”: ` : ""}
          {entry.body}
        </span>
      </p>
    );
  }
  const hue = sender_hue(entry.sender);
  const listed = sessions.find((s) => s.id === entry.sender);
  const style = { "--hue": `hsl(${hue} 55% 48%)` } as CSSProperties;
  return (
    <div className="flex gap-2.5" style={style} data-collab-sender={entry.sender}>
      <span aria-hidden className="mt-0.5 inline-flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-(--hue) text-[11px] font-bold text-white">
        {avatar_letter(entry.name)}
      </span>
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-baseline gap-1 text-[12px]">
          {listed ? (
            <button type="button" className="font-semibold hover:underline" title={conversation_label(listed, true)} onClick={() => onOpen(listed.id)}>
              {entry.name}
            </button>
          ) : (
            <span className="font-semibold">{entry.name}</span>
          )}
          {listed?.runner && <span className="text-muted-foreground">{short_runner_label(listed.runner)}</span>}
          {entry.label && <span className="text-muted-foreground">· {entry.label}</span>}
        </div>
        <div className="mt-1 rounded-md border-l-[3px] border-(--hue) bg-muted/50 py-1 pr-2 pl-2.5">
          <MarkdownView text={entry.body} baseUrl={baseUrl} />
        </div>
        {entry.context && <p className="mt-1 truncate text-[11.5px] text-muted-foreground">Re: {entry.context}</p>}
      </div>
    </div>
  );
}

/** The user item of a turn that another agent's request started. */
export function CollabMessage({
  task,
  content,
  requests,
  sessions,
  baseUrl,
  onOpen,
}: {
  task: Task;
  content: string;
  requests: readonly CollabRequest[];
  sessions: readonly Session[];
  baseUrl: string;
  onOpen: (id: string) => void;
}) {
  const entries = collab_entries(task, content, requests, sessions);
  if (entries.length === 0) return <p className="text-[12.5px] whitespace-pre-wrap text-muted-foreground">{content}</p>;
  return (
    <div className="flex flex-col gap-3" data-collab-message={task.id}>
      {entries.map((entry, i) => (
        <Entry key={i} entry={entry} sessions={sessions} baseUrl={baseUrl} onOpen={onOpen} />
      ))}
    </div>
  );
}
