import type { Activity, Bundle, ConversationDetail, HistoryResponse, Message, Question, Session, Snapshot, Task } from "./types";

// Pure rules that combine what the daemon answered with what is already shown. Every function
// returns new arrays and never changes its arguments, so views can compare by identity.

/** A state of one conversation: its session with messages, its turns and their items. */
export type ConversationState = Snapshot;

const seq_or = (task: Task, fallback: number) => (typeof task.seq === "number" ? task.seq : fallback);
const rev_of = (task: Task) => (typeof task.rev === "number" ? task.rev : 0);

/** The state an answer of the daemon describes; absent lists count as empty. */
export function state_of(answer: ConversationDetail | HistoryResponse): ConversationState {
  return {
    session: { ...answer.session, messages: answer.session.messages ?? [] },
    tasks: answer.tasks ?? [],
    activities: answer.activities ?? [],
    questions: answer.questions ?? [],
    rev: typeof answer.rev === "number" ? answer.rev : null,
  };
}

function by_task<T extends { taskId?: string }>(items: readonly T[]): Map<string, T[]> {
  const out = new Map<string, T[]>();
  for (const item of items) {
    const id = item.taskId ?? "";
    const list = out.get(id);
    if (list) list.push(item);
    else out.set(id, [item]);
  }
  return out;
}

/** The turns of a state, each with its own items in their order; optionally only some turns. */
export function group(state: ConversationState, only?: ReadonlySet<string>): Bundle[] {
  const messages = by_task(state.session.messages ?? []);
  const activities = by_task(state.activities);
  const questions = by_task(state.questions);
  const out: Bundle[] = [];
  for (const task of state.tasks) {
    if (only && !only.has(task.id)) continue;
    out.push({
      task,
      messages: messages.get(task.id) ?? [],
      activities: activities.get(task.id) ?? [],
      questions: questions.get(task.id) ?? [],
    });
  }
  return out;
}

/** A session and turn bundles as one state (a stored bundle may lack its empty lists). */
export function assemble(session: Session, bundles: readonly Bundle[], rev: number | null): ConversationState {
  return {
    session: { ...session, messages: bundles.flatMap((b) => b.messages ?? []) },
    tasks: bundles.map((b) => b.task),
    activities: bundles.flatMap((b) => b.activities ?? []),
    questions: bundles.flatMap((b) => b.questions ?? []),
    rev,
  };
}

/** The smallest numeric `seq` of a state's turns; null when none has one. */
export function oldest_seq(state: { tasks?: Task[] }): number | null {
  let min: number | null = null;
  for (const t of state.tasks ?? []) if (typeof t.seq === "number" && (min === null || t.seq < min)) min = t.seq;
  return min;
}

/**
 * A page or incremental answer onto what is shown. A turn both hold is taken from the page unless
 * the shown one has a higher revision; a turn only the page holds is taken unless it lies below
 * `threshold` (the shown range must stay contiguous). The result is in ascending `seq`.
 */
export function page_merge(shown: ConversationState | null, page: ConversationState, threshold: number): ConversationState {
  const shownTasks = new Map((shown?.tasks ?? []).map((t) => [t.id, t]));
  const taken = new Set<string>();
  for (const task of page.tasks) {
    const have = shownTasks.get(task.id);
    if (have ? !(rev_of(have) > rev_of(task)) : seq_or(task, threshold) >= threshold) taken.add(task.id);
  }
  const kept = shown ? group(shown).filter((b) => !taken.has(b.task.id)) : [];
  const bundles = [...kept, ...group(page, taken)];
  // Array.prototype.sort is stable, so turns of equal seq keep this order.
  bundles.sort((a, b) => seq_or(a.task, 0) - seq_or(b.task, 0));
  return assemble(page.session, bundles, shown?.rev ?? null);
}

function lay_out<T extends { taskId?: string }>(
  shownItems: readonly T[],
  detailItems: readonly T[],
  tasks: readonly Task[],
  carried: ReadonlySet<string>,
): T[] {
  const shown = by_task(shownItems);
  const detail = by_task(detailItems);
  const out: T[] = [];
  const named = new Set<string>();
  for (const task of tasks) {
    named.add(task.id);
    out.push(...((carried.has(task.id) ? detail : shown).get(task.id) ?? []));
  }
  for (const item of shownItems) if (!named.has(item.taskId ?? "")) out.push(item);
  return out;
}

/**
 * A detail answer onto what is shown. A full answer (or one for another conversation) replaces
 * it; an answer holding only what changed replaces the turns it carries, in place, and appends
 * new ones.
 */
export function partial_merge(shown: ConversationState | null, detail: ConversationDetail): ConversationState {
  if (detail.full !== false || !shown || shown.session.id !== detail.session.id) return state_of(detail);
  const d = state_of(detail);
  const tasks = [...shown.tasks];
  const carried = new Set<string>();
  for (const task of d.tasks) {
    carried.add(task.id);
    const at = tasks.findIndex((t) => t.id === task.id);
    if (at >= 0) tasks[at] = task;
    else tasks.push(task);
  }
  const messages: Message[] = lay_out(shown.session.messages ?? [], d.session.messages ?? [], tasks, carried);
  const activities: Activity[] = lay_out(shown.activities, d.activities, tasks, carried);
  const questions: Question[] = lay_out(shown.questions, d.questions, tasks, carried);
  return { session: { ...d.session, messages }, tasks, activities, questions, rev: d.rev ?? shown.rev };
}
