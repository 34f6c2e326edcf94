// What the side panel's Activity list and Details section show, read from the open conversation.
// The transcript shows the same records in full; the panel keeps one line per step.

import type { Activity, Question, Session, Task } from "../conversations/types";
import type { Health } from "../daemon/health";
import { format_compact, format_cost, format_duration } from "../badges/formats";
import { number_of, object_of, objects_of, text_of } from "../transcript/records";

/** Only the newest steps are listed; the transcript holds the rest. */
export const PANEL_STEP_LIMIT = 200;

/** Steps that are the agent's own thinking or the daemon's remarks are not listed. */
const HIDDEN_KINDS = new Set(["reasoning", "notice"]);

export type PanelStep =
  | { type: "activity"; id: string; activity: Activity; runner?: string }
  | { type: "question"; id: string; question: Question };

/** The conversation's steps, as records (a list of something else reads as none). */
export const steps_of = (activities: unknown): Activity[] => objects_of(activities, "a conversation's activities") as Activity[];

/** The conversation's questions, as records. */
export const questions_of = (questions: unknown): Question[] => objects_of(questions, "a conversation's questions") as Question[];

/** The listed steps: the last 200 shown activities, then the questions waiting for an answer. */
export function panel_steps(activities: unknown, questions: unknown, tasks: readonly Task[], session: Session | null): PanelStep[] {
  const runners = new Map(tasks.map((t) => [t.id, t.runner]));
  const shown = steps_of(activities).filter((a) => !HIDDEN_KINDS.has(a.kind ?? "")).slice(-PANEL_STEP_LIMIT);
  return [
    ...shown.map((activity): PanelStep => ({
      type: "activity",
      id: activity.id,
      activity,
      runner: runners.get(activity.taskId ?? "") ?? session?.runner,
    })),
    ...questions_of(questions)
      .filter((q) => q.status === "pending")
      .map((question): PanelStep => ({ type: "question", id: `q:${question.id}`, question })),
  ];
}

const base_name = (path: string): string => path.split(/[\\/]/).filter(Boolean).pop() ?? path;

/** A step's error text; empty when it has none (or sends something else than text). */
export const step_error = (activity: Activity): string => text_of(activity.error, "a step's error");

/** The second line of a step: a failing exit code, the files it changed, or its error. */
export function step_detail(activity: Activity): string {
  if (activity.kind === "command" && typeof activity.exitCode === "number" && activity.exitCode !== 0) return `exit ${activity.exitCode}`;
  if (activity.kind === "file_change") {
    return objects_of(activity.changes, "a step's file changes")
      .map((c) => base_name(text_of(c.path, "a file change's path")))
      .filter(Boolean)
      .join(", ");
  }
  return step_error(activity);
}

function valid_date(text: string | undefined): Date | null {
  if (!text) return null;
  const at = new Date(text);
  return Number.isNaN(at.getTime()) ? null : at;
}

/** A step's start as hours and minutes of the local clock; empty without a readable time. */
export function step_time(activity: Activity): string {
  return valid_date(activity.startedAt)?.toLocaleTimeString([], { hour: "numeric", minute: "2-digit" }) ?? "";
}

interface AgentOption {
  key?: string;
  value?: unknown;
}

/** The status entry of one agent in Health's `agents`, whether the daemon sends a list or a map. */
function agent_status(agents: unknown, name: string): { options?: AgentOption[] } | undefined {
  if (Array.isArray(agents)) return agents.find((a) => typeof a === "object" && a !== null && (a as { name?: unknown }).name === name);
  if (typeof agents === "object" && agents !== null) {
    const entry = (agents as Record<string, unknown>)[name];
    return typeof entry === "object" && entry !== null ? entry : undefined;
  }
  return undefined;
}

/** The folder the conversation's agent works in: its own option, else the computer's setting. */
export function works_in(health: Health | undefined, runner: string | undefined): string {
  if (!health) return "";
  const options = runner ? agent_status(health.agents, runner)?.options : undefined;
  const option = Array.isArray(options) ? options.find((o) => o?.key === "workdir") : undefined;
  if (typeof option?.value === "string" && option.value) return option.value;
  const claude = text_of(health.claudeWorkdir, "Health's claudeWorkdir");
  if (runner === "claude" && claude) return claude;
  return text_of(health.workdir, "Health's workdir");
}

/** Model and effort of the current turn when it names either, else of the conversation. */
export function model_line(task: Task | null, session: Session | null): string {
  const model = (from: Task | Session | null) => text_of(from?.model, "a model");
  const effort = (from: Task | Session | null) => text_of(from?.effort, "an effort");
  const from = model(task) || effort(task) ? task : session;
  return [model(from), effort(from)].filter(Boolean).join(" · ");
}

/** Milliseconds the turns worked: each finished turn's finish minus start, when both are readable. */
export function worked_ms(tasks: readonly Task[]): number {
  let total = 0;
  for (const t of tasks) {
    const start = valid_date(t.startedAt);
    const end = valid_date(t.finishedAt);
    if (start && end && end > start) total += end.getTime() - start.getTime();
  }
  return total;
}

/** "<month> <day>, <time> · worked <duration>" of the first turn; empty without a readable time. */
export function started_line(tasks: readonly Task[]): string {
  const first = valid_date(tasks[0]?.createdAt);
  if (!first) return "";
  const when = first.toLocaleString([], { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
  const worked = worked_ms(tasks);
  return worked > 0 ? `${when} · worked ${format_duration(0, worked)}` : when;
}

/** "<tokens> tokens", with the cost when there is one; empty when the turns used no tokens. */
export function usage_line(tasks: readonly Task[]): string {
  let tokens = 0;
  let cost = 0;
  for (const t of tasks) {
    const usage = t.usage == null ? {} : object_of(t.usage, "a turn's usage");
    tokens += (number_of(usage.inputTokens, "a turn's input tokens") ?? 0) + (number_of(usage.outputTokens, "a turn's output tokens") ?? 0);
    cost += number_of(usage.costUsd, "a turn's cost") ?? 0;
  }
  if (tokens === 0) return "";
  return cost !== 0 ? `${format_compact(tokens)} tokens · ${format_cost(cost)}` : `${format_compact(tokens)} tokens`;
}

/** Where the agent last clicked, as fractions of the screen, and the screen's ratio in points. */
export interface ClickPoint {
  id: string;
  x: number;
  y: number;
  ratio: number;
}

function screen_points(activity: Activity): { width: number; height: number } | null {
  try {
    const value = JSON.parse(activity.text ?? "") as { point_width?: unknown; point_height?: unknown };
    const { point_width: width, point_height: height } = value ?? {};
    return typeof width === "number" && typeof height === "number" && width > 0 && height > 0 ? { width, height } : null;
  } catch {
    return null;
  }
}

/**
 * The latest finished click with numeric coordinates, placed on the screen size that the latest
 * screenshot reported (the agent's coordinates are in those points); none without both.
 */
export function click_point(activities: unknown): ClickPoint | null {
  let click: Activity | undefined;
  let points: { width: number; height: number } | null = null;
  for (const a of steps_of(activities)) {
    if (a.tool === "click" && a.status === "completed" && typeof a.arguments?.x === "number" && typeof a.arguments?.y === "number") click = a;
    else if (a.tool === "screenshot") points = screen_points(a) ?? points;
  }
  if (!click || !points) return null;
  const { x, y } = click.arguments as { x: number; y: number };
  return { id: click.id, x: x / points.width, y: y / points.height, ratio: points.width / points.height };
}
