import type { Activity, Message, Question, Task } from "../conversations/types";

/** One row of the transcript, under an id that stays the same while the turn grows. */
export type TranscriptItem =
  | { type: "user"; id: string; message: Message; task?: Task }
  | { type: "assistant"; id: string; message: Message; task?: Task }
  | { type: "steps"; id: string; activities: Activity[]; task?: Task }
  | { type: "group"; id: string; activities: Activity[]; task?: Task }
  | { type: "question"; id: string; question: Question; task?: Task }
  | { type: "queued"; id: string; task: Task }
  | { type: "working"; id: string; task: Task; latest?: Activity; questionPending: boolean }
  | { type: "footer"; id: string; task: Task };

export interface TurnListInput {
  tasks: readonly Task[];
  messages: readonly Message[];
  activities: readonly Activity[];
  questions: readonly Question[];
}

/** Steps whose question shows as a card instead. */
const QUESTION_TOOLS = new Set(["ask_user", "request_approval"]);

interface Turn {
  messages: Message[];
  activities: Activity[];
  questions: Question[];
}

type Entry =
  | { kind: "message"; at: number; order: number; message: Message }
  | { kind: "activity"; at: number; order: number; activity: Activity }
  | { kind: "question"; at: number; order: number; question: Question };

/** Milliseconds of a time text; a missing or unreadable time sorts after every real one. */
function time_of(text: string | undefined): number {
  const at = text ? Date.parse(text) : NaN;
  return Number.isNaN(at) ? Number.POSITIVE_INFINITY : at;
}

/** A turn's records and the items made of them, kept to be reused while the records stay the same. */
interface Built extends Turn {
  task: Task | undefined;
  items: TranscriptItem[];
}

/**
 * The items each turn was last built into. A streaming reply changes one turn per token; the
 * others keep their items (the same objects), so nothing downstream compares or draws them again.
 */
export type TurnCache = Map<string, Built>;

/** Whether two lists hold the same objects in the same order. */
export const same_list = <T,>(a: readonly T[], b: readonly T[]): boolean => a.length === b.length && a.every((x, i) => x === b[i]);

/** The items of the open conversation, one turn after another; `cache` carries built turns from the last call. */
export function turn_list({ tasks, messages, activities, questions }: TurnListInput, cache?: TurnCache): TranscriptItem[] {
  const turns = new Map<string, Turn>();
  const orphanIds: string[] = [];
  const taskIds = new Set(tasks.map((t) => t.id));
  const turn_of = (taskId: string): Turn => {
    let turn = turns.get(taskId);
    if (!turn) {
      turn = { messages: [], activities: [], questions: [] };
      turns.set(taskId, turn);
      if (!taskIds.has(taskId)) orphanIds.push(taskId);
    }
    return turn;
  };
  for (const m of messages) turn_of(m.taskId ?? "").messages.push(m);
  for (const a of activities) if (!QUESTION_TOOLS.has(a.tool ?? "")) turn_of(a.taskId ?? "").activities.push(a);
  for (const q of questions) turn_of(q.taskId ?? "").questions.push(q);

  const items: TranscriptItem[] = [];
  const built = new Map<string, Built>();
  const add = (taskId: string, task: Task | undefined) => {
    const own = turns.get(taskId) ?? { messages: [], activities: [], questions: [] };
    let turn = cache?.get(taskId);
    if (
      !turn ||
      turn.task !== task ||
      !same_list(turn.messages, own.messages) ||
      !same_list(turn.activities, own.activities) ||
      !same_list(turn.questions, own.questions)
    ) {
      turn = { ...own, task, items: [] };
      add_turn(turn.items, taskId, task, own);
    }
    built.set(taskId, turn);
    items.push(...turn.items);
  };
  for (const task of tasks) add(task.id, task);
  for (const taskId of orphanIds) add(taskId, undefined);
  if (cache) {
    cache.clear();
    for (const [id, turn] of built) cache.set(id, turn);
  }
  return items;
}

function add_turn(items: TranscriptItem[], taskId: string, task: Task | undefined, own: Turn) {
  let user = own.messages.find((m) => m.role === "user");
  if (user) {
    items.push({ type: "user", id: user.id, message: user, task });
  } else if (task?.prompt) {
    const made: Message = { id: `${taskId}:user`, taskId, role: "user", content: task.prompt, createdAt: task.createdAt ?? "" };
    items.push({ type: "user", id: made.id, message: made, task });
  }

  const entries: Entry[] = [];
  let order = 0;
  for (const m of own.messages) if (m !== user) entries.push({ kind: "message", at: time_of(m.createdAt), order: order++, message: m });
  const seenNotices = new Set<string>();
  for (const a of own.activities) {
    if (a.kind === "notice") {
      const text = a.text || a.title || "";
      if (seenNotices.has(text)) continue;
      seenNotices.add(text);
    }
    entries.push({ kind: "activity", at: time_of(a.startedAt), order: order++, activity: a });
  }
  for (const q of own.questions) entries.push({ kind: "question", at: time_of(q.createdAt), order: order++, question: q });
  // Infinity - Infinity is NaN, so equal "unreadable" times fall back to their list order explicitly.
  entries.sort((x, y) => (x.at === y.at ? x.order - y.order : x.at < y.at ? -1 : 1));

  let run: Activity[] = [];
  const close_run = () => {
    if (run.length === 0) return;
    const id = run[0]!.id;
    items.push(run.length >= 3 ? { type: "group", id: `${id}:group`, activities: run, task } : { type: "steps", id: `${id}:steps`, activities: run, task });
    run = [];
  };
  for (const entry of entries) {
    if (entry.kind === "activity") {
      run.push(entry.activity);
      continue;
    }
    close_run();
    if (entry.kind === "question") items.push({ type: "question", id: `q:${entry.question.id}`, question: entry.question, task });
    else items.push({ type: entry.message.role === "user" ? "user" : "assistant", id: entry.message.id, message: entry.message, task });
  }
  close_run();

  if (!task) return;
  if (task.status === "queued") items.push({ type: "queued", id: `${taskId}:queued`, task });
  else if (task.status === "running") {
    const shown = entries.flatMap((e) => (e.kind === "activity" ? [e.activity] : []));
    const latest = shown.reverse().find((a) => a.kind !== "notice");
    const questionPending = own.questions.some((q) => q.status === "pending");
    items.push({ type: "working", id: `${taskId}:working`, task, latest, questionPending });
  } else items.push({ type: "footer", id: `${taskId}:footer`, task });
}
