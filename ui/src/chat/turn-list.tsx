import { memo, useCallback, useMemo, useState } from "react";
import { TurnStatusGlyph } from "../badges/badges";
import { format_compact, format_cost, format_duration } from "../badges/formats";
import type { ConversationStore } from "../conversations/store";
import type { Message, Question, Task } from "../conversations/types";

// A plain reading of the open conversation: each turn's messages, its state and what it asks.

export interface TurnView {
  task: Task;
  messages: Message[];
  questions: Question[];
}

/** Groups the conversation's messages and questions under their turns, in turn order. */
export function turn_views(tasks: readonly Task[], messages: readonly Message[], questions: readonly Question[]): TurnView[] {
  const byTask = new Map<string, TurnView>();
  const out = tasks.map((task) => {
    const view: TurnView = { task, messages: [], questions: [] };
    byTask.set(task.id, view);
    return view;
  });
  for (const m of messages) if (m.taskId) byTask.get(m.taskId)?.messages.push(m);
  for (const q of questions) if (q.taskId) byTask.get(q.taskId)?.questions.push(q);
  return out;
}

function TurnFooter({ task }: { task: Task }) {
  const parts: string[] = [];
  const duration = format_duration(task.startedAt, task.finishedAt);
  if (duration) parts.push(duration);
  const usage = task.usage;
  if (usage && (usage.inputTokens || usage.outputTokens)) {
    parts.push(`${format_compact((usage.inputTokens ?? 0) + (usage.outputTokens ?? 0))} tokens`);
  }
  if (typeof usage?.costUsd === "number") parts.push(format_cost(usage.costUsd));
  const label =
    task.status === "queued"
      ? typeof task.queuePosition === "number"
        ? `Queued #${task.queuePosition}`
        : "Queued"
      : task.status === "running"
        ? "Working…"
        : task.status === "failed"
          ? "Failed"
          : task.status === "cancelled"
            ? "Stopped"
            : "";
  if (!label && parts.length === 0) return null;
  return (
    <div className="flex items-center gap-2 pl-0.5 text-[12px] text-muted-foreground">
      <TurnStatusGlyph status={task.status} position={task.queuePosition} showSuccess />
      {label && <span>{label}</span>}
      {parts.length > 0 && <span>{parts.join(" · ")}</span>}
    </div>
  );
}

function ApprovalCard({ question, onAnswer }: { question: Question; onAnswer: (q: Question, body: unknown) => Promise<boolean> }) {
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState("");
  const pending = question.status === "pending";
  const approval = question.kind === "approval";
  const send = async (body: Record<string, unknown>) => {
    setBusy(true);
    const trimmed = note.trim();
    await onAnswer(question, trimmed ? { ...body, answer: trimmed } : body);
    setBusy(false);
  };
  const outcome = approval
    ? question.status === "answered"
      ? question.approved
        ? "Approved"
        : "Denied"
      : question.status
    : question.status === "answered"
      ? `Answered: ${question.answer ?? ""}`
      : question.status;
  return (
    <div
      role="group"
      aria-label={approval ? "Approval" : "Question"}
      data-status={question.status}
      className="rounded-xl border border-warning/40 bg-warning/5 px-3.5 py-3"
    >
      <p className="text-[13px] font-medium whitespace-pre-wrap text-foreground">{question.text}</p>
      {question.details && (
        <pre className="mt-2 overflow-x-auto rounded-md bg-code px-2.5 py-2 font-mono text-[12px] text-foreground">{question.details}</pre>
      )}
      {pending ? (
        <div className="mt-2.5 flex flex-wrap items-center gap-2">
          {approval ? (
            <>
              <button
                type="button"
                disabled={busy}
                onClick={() => void send({ approved: true })}
                className="h-7 rounded-md bg-accent px-3 text-[12px] font-medium text-accent-foreground disabled:opacity-50"
              >
                Approve
              </button>
              <button
                type="button"
                disabled={busy}
                onClick={() => void send({ approved: false })}
                className="h-7 rounded-md border border-border px-3 text-[12px] font-medium text-foreground hover:bg-muted disabled:opacity-50"
              >
                Deny
              </button>
            </>
          ) : (
            (question.options ?? []).map((option, i) => (
              <button
                key={option}
                type="button"
                disabled={busy}
                onClick={() => void send({ answer: option })}
                className={
                  i === 0
                    ? "h-7 rounded-md bg-accent px-3 text-[12px] font-medium text-accent-foreground disabled:opacity-50"
                    : "h-7 rounded-md border border-border px-3 text-[12px] font-medium text-foreground hover:bg-muted disabled:opacity-50"
                }
              >
                {option}
              </button>
            ))
          )}
          {approval && (
            <input
              value={note}
              onChange={(e) => setNote(e.target.value)}
              placeholder="Note for the agent, sent with Approve or Deny"
              aria-label="Note for the agent"
              className="h-7 min-w-48 flex-1 rounded-md border border-border bg-background px-2 text-[12px] outline-none"
            />
          )}
        </div>
      ) : (
        <p className="mt-1.5 text-[12px] text-muted-foreground">{outcome}</p>
      )}
    </div>
  );
}

const LINES_PER_BLOCK = 24;

/**
 * The agent's text in blocks of lines: as a reply grows only its last block changes, so the page
 * renders and lays out that block again rather than the whole reply.
 */
const AgentText = memo(function AgentText({ text }: { text: string }) {
  const lines = text.split("\n");
  const blocks: string[] = [];
  for (let i = 0; i < lines.length; i += LINES_PER_BLOCK) blocks.push(lines.slice(i, i + LINES_PER_BLOCK).join("\n"));
  return (
    <div data-role="assistant" className="text-[14px] leading-[23px] break-words whitespace-pre-wrap text-foreground">
      {blocks.map((block, i) => (
        <Block key={i} text={i < blocks.length - 1 ? `${block}\n` : block} />
      ))}
    </div>
  );
});

const Block = memo(function Block({ text }: { text: string }) {
  return <div>{text}</div>;
});

/** One turn: the user's message on the right, the agent's answer so far below it. */
export const TurnItem = memo(function TurnItem({
  view,
  onAnswer,
}: {
  view: TurnView;
  onAnswer: (q: Question, body: unknown) => Promise<boolean>;
}) {
  const { task, messages, questions } = view;
  const user = messages.filter((m) => m.role === "user");
  const agent = messages.filter((m) => m.role !== "user");
  return (
    <article aria-label={`Turn ${task.seq ?? ""}`.trim()} data-task={task.id} data-status={task.status} className="flex flex-col gap-3">
      {user.map((m) => (
        <div key={m.id} data-role="user" className="ml-auto max-w-[85%] rounded-2xl bg-muted px-3.5 py-2 text-[14px] leading-[22px] whitespace-pre-wrap text-foreground">
          {m.content}
        </div>
      ))}
      {agent.map((m) => (
        <AgentText key={m.id} text={m.content ?? ""} />
      ))}
      {questions.map((q) => (
        <ApprovalCard key={q.id} question={q} onAnswer={onAnswer} />
      ))}
      {task.status === "failed" && task.error && (
        <p role="alert" className="text-[13px] text-danger">
          {task.error}
        </p>
      )}
      <TurnFooter task={task} />
    </article>
  );
}, same_turn);

function same_items<T>(a: readonly T[], b: readonly T[]): boolean {
  return a.length === b.length && a.every((item, i) => item === b[i]);
}

// The view records are rebuilt on every change; a turn re-renders only when its own records did.
function same_turn(a: { view: TurnView; onAnswer: unknown }, b: { view: TurnView; onAnswer: unknown }): boolean {
  return (
    a.onAnswer === b.onAnswer &&
    a.view.task === b.view.task &&
    same_items(a.view.messages, b.view.messages) &&
    same_items(a.view.questions, b.view.questions)
  );
}

/** Every shown turn of the open conversation; the caller re-renders it on each store signal. */
export function TurnList({ store }: { store: ConversationStore }) {
  const messages = store.session?.messages;
  const views = useMemo(() => turn_views(store.tasks, messages ?? [], store.questions), [store.tasks, messages, store.questions]);
  const answer = useCallback((q: Question, body: unknown) => store.answer(q, body), [store]);
  return views.map((view) => <TurnItem key={view.task.id} view={view} onAnswer={answer} />);
}
