import { useCallback, useEffect, useState } from "react";
import { Check, ChevronRight, Copy, Info } from "lucide-react";
import type { Activity, Message, Session, Task } from "../conversations/types";
import { AgentBadge, NeedsYouGlyph, RunningSpinner, TurnStatusGlyph } from "../badges/badges";
import { agent_label } from "../badges/agents";
import { format_compact, format_cost, format_duration } from "../badges/formats";
import { mention_segments } from "../composer/mentions";
import { Button } from "../components/button";
import { cn } from "../components/cn";
import { ActivityRow } from "./activity-row";
import { activity_title } from "./collab";
import { AuthImage } from "./auth-image";
import { MarkdownView } from "./markdown-view";
import { useCopied } from "../components/use-copied";
import { useOpenForReveal } from "./reveal";
import { number_of, object_of, text_of, texts_of } from "./records";

/** What the queue reason of a waiting turn means to the user; unknown reasons say nothing. */
export const QUEUE_REASONS: Record<string, string> = {
  slots: "Waiting for a free slot",
  desktops: "Waiting: the desktop limit is reached",
  memory: "Waiting: the computer is low on memory",
  disk: "Waiting: the computer is low on disk space",
  desktopStarting: "Starting the desktop",
};

export function UserBubble({
  message,
  task,
  sessions,
  openId,
  baseUrl,
  onOpen,
}: {
  message: Message;
  task?: Task;
  sessions: readonly Session[];
  openId: string | null;
  baseUrl: string;
  onOpen: (id: string) => void;
}) {
  const text = text_of(message.content, "a message's content");
  const attachments = texts_of(task?.attachments, "a turn's attachments");
  return (
    <div className="flex flex-col items-end gap-1.5" data-role="user">
      {attachments.length > 0 && (
        <div className="flex flex-wrap justify-end gap-1.5">
          {attachments.map((id) => (
            <AuthImage key={id} baseUrl={baseUrl} artifact={id} alt="Attachment" className="h-16 w-16 object-cover" />
          ))}
        </div>
      )}
      <div className="max-w-[85%] rounded-2xl rounded-br-md bg-accent-soft px-3.5 py-2 whitespace-pre-wrap break-words [overflow-wrap:anywhere]">
        {mention_segments(text, sessions, openId).map((segment, i) =>
          segment.kind === "mention" ? (
            <button
              key={i}
              type="button"
              className="font-medium text-accent hover:underline"
              title={`Open ${segment.session.title ?? segment.text}`}
              onClick={() => onOpen(segment.session.id)}
            >
              {segment.text}
            </button>
          ) : (
            <span key={i}>{segment.text}</span>
          ),
        )}
      </div>
    </div>
  );
}

export function AssistantReply({
  message,
  task,
  runner: sessionRunner,
  handle,
  model: sessionModel,
  baseUrl,
}: {
  message: Message;
  task?: Task;
  runner?: string;
  handle?: string;
  model?: string;
  baseUrl: string;
}) {
  const [copied, copy] = useCopied();
  const runner = task?.runner ?? sessionRunner;
  const model = text_of(task?.model, "a turn's model") || text_of(sessionModel, "a conversation's model");
  const text = text_of(message.content, "a message's content");
  return (
    <div className="group flex flex-col gap-1" data-role="assistant">
      <div className="flex items-center gap-1.5 text-[12px] text-muted-foreground">
        <AgentBadge runner={runner} size="small" />
        <span className="font-medium text-foreground">{agent_label(runner)}</span>
        {handle && <span>@{handle}</span>}
        {model && <span>· {model}</span>}
        <button
          type="button"
          aria-label="Copy reply"
          title="Copy reply"
          className="ml-auto inline-flex h-6 w-6 items-center justify-center rounded opacity-0 group-hover:opacity-100 focus-visible:opacity-100 hover:bg-muted hover:text-foreground"
          onClick={() => copy(text)}
        >
          {copied ? <Check size={13} aria-hidden /> : <Copy size={13} aria-hidden />}
        </button>
      </div>
      <MarkdownView text={text} baseUrl={baseUrl} />
    </div>
  );
}

export function StepsGroup({
  activities,
  sessions,
  baseUrl,
  startOpen,
}: {
  activities: Activity[];
  sessions: readonly Session[];
  baseUrl: string;
  startOpen: boolean;
}) {
  const [open, setOpen] = useState(startOpen);
  useOpenForReveal(activities, useCallback(() => setOpen(true), []));
  const first = activities[0]!;
  const last = activities[activities.length - 1]!;
  const took = format_duration(first.startedAt, last.updatedAt);
  const failed = activities.filter((a) => a.status === "failed" && a.kind !== "notice").length;
  return (
    <div className="rounded-lg border border-border" data-group={first.id}>
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        className="flex w-full min-w-0 items-center gap-1.5 px-2.5 py-1.5 text-left text-[12.5px] text-muted-foreground hover:bg-muted"
      >
        <ChevronRight size={13} aria-hidden className={cn("shrink-0 transition-transform", open && "rotate-90")} />
        <span className="shrink-0 text-foreground">{took ? `Worked for ${took}` : "Worked"}</span>
        <span className="shrink-0">· {activities.length} steps</span>
        {failed > 0 && <span className="shrink-0 text-danger">· {failed} failed</span>}
        {!open && (
          <span className="min-w-0 truncate">
            · {last.status === "running" ? "Now: " : "Last: "}
            {activity_title(last, sessions)}
          </span>
        )}
      </button>
      {open && (
        <div className="border-t border-border px-1.5 py-1">
          {activities.map((a) => (
            <ActivityRow key={a.id} activity={a} sessions={sessions} baseUrl={baseUrl} />
          ))}
        </div>
      )}
    </div>
  );
}

/** The text of a queue reason; only the table's own entries count, so "__proto__" says nothing. */
function queue_reason_text(reason: unknown): string {
  const name = text_of(reason, "a turn's queue reason");
  return Object.hasOwn(QUEUE_REASONS, name) ? QUEUE_REASONS[name]! : "";
}

export function QueuedLine({ task, cancelling, onCancel }: { task: Task; cancelling: boolean; onCancel: () => void }) {
  return (
    <div className="flex items-center gap-1.5 text-[12.5px] text-muted-foreground" data-turn-state="queued">
      <TurnStatusGlyph status="queued" position={task.queuePosition} />
      <span>
        {queue_reason_text(task.queueReason) || "Waiting for the desktop"}
        {typeof task.queuePosition === "number" && ` · #${task.queuePosition} in queue`}
      </span>
      <Button variant="link" size="sm" disabled={cancelling} onClick={onCancel}>
        Cancel
      </Button>
    </div>
  );
}

/** Seconds tick while a turn works, so its duration stays current. */
function useNow(active: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

export function WorkingLine({
  task,
  latest,
  questionPending,
  cancelling,
  sessions,
}: {
  task: Task;
  latest?: Activity;
  questionPending: boolean;
  cancelling: boolean;
  sessions: readonly Session[];
}) {
  const now = useNow(!cancelling);
  const waiting = questionPending && !cancelling;
  const elapsed = cancelling ? "" : format_duration(task.startedAt, new Date(now).toISOString());
  const title = latest ? activity_title(latest, sessions) : "";
  return (
    <div className="flex min-w-0 items-center gap-1.5 text-[12.5px] text-muted-foreground" data-turn-state={waiting ? "needs-you" : "working"}>
      {waiting ? <NeedsYouGlyph /> : <RunningSpinner />}
      <span className={cn("shrink-0", waiting && "text-warning")}>{waiting ? "Needs you" : cancelling ? "Stopping…" : "Working"}</span>
      {elapsed && <span className="shrink-0">· {elapsed}</span>}
      {title && <span className="min-w-0 truncate">· {title}</span>}
    </div>
  );
}

/** The parts of a finished turn's summary line that have something to say. */
export function footer_parts(task: Task): string[] {
  const usage = task.usage == null ? {} : object_of(task.usage, "a turn's usage");
  const input = number_of(usage.inputTokens, "a turn's input tokens");
  const output = number_of(usage.outputTokens, "a turn's output tokens");
  const cost = number_of(usage.costUsd, "a turn's cost");
  const effort = text_of(task.effort, "a turn's effort");
  return [
    format_duration(task.startedAt, task.finishedAt),
    input !== undefined || output !== undefined ? `${format_compact((input ?? 0) + (output ?? 0))} tokens` : "",
    cost !== undefined ? format_cost(cost) : "",
    text_of(task.model, "a turn's model"),
    effort ? `effort ${effort}` : "",
  ].filter(Boolean);
}

export function TurnFooter({ task, last, canSend, onRetry }: { task: Task; last: boolean; canSend: boolean; onRetry: () => void }) {
  const parts = footer_parts(task);
  return (
    <div className="flex flex-col gap-1.5" data-turn-state={task.status}>
      {task.status === "failed" && (
        <div role="alert" className="flex items-start gap-2 rounded-lg border border-danger/30 bg-danger/10 px-3 py-2 text-danger">
          <Info size={14} aria-hidden className="mt-0.5 shrink-0" />
          <div className="min-w-0 flex-1">
            <p className="font-medium">Turn failed</p>
            {task.error && <p className="text-[12.5px] whitespace-pre-wrap">{text_of(task.error, "a turn's error")}</p>}
          </div>
          {last && (
            <Button size="sm" variant="secondary" disabled={!canSend} onClick={onRetry}>
              Retry
            </Button>
          )}
        </div>
      )}
      {task.status === "cancelled" && (
        <div className="flex items-center gap-1.5 text-[12.5px] text-muted-foreground">
          <TurnStatusGlyph status="cancelled" />
          Cancelled
        </div>
      )}
      {parts.length > 0 && <p className="text-[11.5px] text-muted-foreground">{parts.join(" · ")}</p>}
    </div>
  );
}
