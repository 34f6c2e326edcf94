import { useState } from "react";
import { ChevronRight, Monitor } from "lucide-react";
import type { Machine } from "../stores/app-state";
import type { Health } from "../daemon/health";
import type { Session } from "../conversations/types";
import type { ConversationStore } from "../conversations/store";
import { AgentBadge, NeedsYouGlyph, RunningSpinner } from "../badges/badges";
import { cn } from "../components/cn";
import { activity_title } from "../transcript/collab";
import { CopyButton } from "../components/copy-button";
import { reveal_activity } from "../transcript/reveal";
import { text_of } from "../transcript/records";
import { model_line, started_line, step_detail, step_error, step_time, usage_line, works_in, type PanelStep } from "./steps";

function StepDot({ status }: { status?: string }) {
  if (status === "running") return <RunningSpinner size={10} />;
  if (status === "failed") return <span role="img" aria-label="Failed" className="h-2 w-2 shrink-0 rounded-full bg-danger" />;
  return <span role="img" aria-label="Done" className="h-2 w-2 shrink-0 rounded-full bg-success" />;
}

function StepRow({ step, sessions }: { step: PanelStep; sessions: readonly Session[] }) {
  if (step.type === "question") {
    return (
      <li className="flex min-w-0 items-start gap-2 px-3 py-1.5 text-[12.5px]" data-step={step.id}>
        <span className="mt-1 flex w-2.5 shrink-0 justify-center">
          <NeedsYouGlyph />
        </span>
        <span className="min-w-0 text-warning break-words">Needs you · {text_of(step.question.text, "a question's text")}</span>
      </li>
    );
  }
  const { activity, runner } = step;
  const detail = step_detail(activity);
  const error = step_error(activity);
  return (
    <li data-step={step.id}>
      <button
        type="button"
        onClick={() => reveal_activity(activity.id)}
        className="flex w-full min-w-0 items-start gap-2 px-3 py-1.5 text-left text-[12.5px] hover:bg-muted"
      >
        <span className="mt-1 flex w-2.5 shrink-0 justify-center">
          <StepDot status={activity.status} />
        </span>
        <AgentBadge runner={runner} size="small" />
        <span className="flex min-w-0 flex-1 flex-col">
          <span className="flex min-w-0 items-baseline gap-2">
            <span className="min-w-0 flex-1 truncate">{activity_title(activity, sessions)}</span>
            <span className="shrink-0 text-[11px] text-muted-foreground tabular-nums">{step_time(activity)}</span>
          </span>
          {detail && <span className={cn("truncate text-[11.5px]", error && detail === error ? "text-danger" : "text-muted-foreground")}>{detail}</span>}
        </span>
      </button>
    </li>
  );
}

/** The conversation's steps, newest last, then what waits for the user. */
export function ActivityList({ steps, sessions, selected }: { steps: PanelStep[]; sessions: readonly Session[]; selected: boolean }) {
  if (steps.length === 0) {
    return <p className="px-3 py-1 text-[12.5px] text-muted-foreground">{selected ? "No steps yet" : "Steps appear here as the agent works."}</p>;
  }
  return (
    <ul aria-label="Steps" className="pb-2">
      {steps.map((step) => (
        <StepRow key={step.id} step={step} sessions={sessions} />
      ))}
    </ul>
  );
}

function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="contents">
      <dt className="text-muted-foreground">{label}</dt>
      <dd className="min-w-0 break-words [overflow-wrap:anywhere]">{children}</dd>
    </div>
  );
}

/** What the conversation is, where it runs and what it cost; collapsed until asked for. */
export function DetailsSection({ machine, health, conversation }: { machine: Machine; health?: Health; conversation: ConversationStore }) {
  const [open, setOpen] = useState(false);
  const { session, sessionId, tasks, currentTask } = conversation;
  const folder = works_in(health, session?.runner ?? currentTask?.runner);
  const model = model_line(currentTask, session);
  const started = started_line(tasks);
  const usage = usage_line(tasks);
  return (
    <section className="border-t border-border">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        className="flex w-full items-center gap-1.5 px-3 py-2 text-left text-xs font-medium text-muted-foreground hover:text-foreground"
      >
        <ChevronRight size={13} aria-hidden className={cn("shrink-0 transition-transform", open && "rotate-90")} />
        Details
      </button>
      {open && (
        <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 px-3 pb-3 text-[12.5px]">
          <Row label="Computer">
            <span className="inline-flex items-center gap-1.5">
              <Monitor size={13} aria-hidden className="text-muted-foreground" />
              {machine.name}
            </span>
          </Row>
          {folder && <Row label="Works in"><span className="font-mono text-[12px]">{folder}</span></Row>}
          {model && <Row label="Model">{model}</Row>}
          {started && <Row label="Started">{started}</Row>}
          {usage && <Row label="Usage">{usage}</Row>}
          {sessionId && (
            <Row label="ID">
              <span className="inline-flex min-w-0 items-center gap-1.5">
                <span className="min-w-0 truncate font-mono text-[12px]">{sessionId}</span>
                <CopyButton
                  text={sessionId}
                  label="Copy ID"
                  className="inline-flex shrink-0 items-center gap-1 rounded px-1 text-[11.5px] text-muted-foreground hover:bg-muted hover:text-foreground"
                />
              </span>
            </Row>
          )}
        </dl>
      )}
    </section>
  );
}
