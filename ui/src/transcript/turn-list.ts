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
  messages: readonly Message[];
  activities: readonly Activity[];
  questions: readonly Question[];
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
export interface TurnGroup extends Turn {
  taskId: string;
  task: Task | undefined;
  items: TranscriptItem[];
}

/** One kind of record sorted into turns; a turn's list is a new array only when its records change. */
interface Grouping<T> {
  list: readonly T[];
  byTask: Map<string, T[]>;
}

/**
 * What the last call built: each turn's items, and the records sorted into turns. A streaming reply
 * changes one record of one turn per token; the other turns keep their lists and their items (the
 * same objects), so neither this pass nor anything downstream looks into them again.
 */
export interface TurnCache {
  turns: Map<string, TurnGroup>;
  messages?: Grouping<Message>;
  activities?: Grouping<Activity>;
  questions?: Grouping<Question>;
}

export const new_turn_cache = (): TurnCache => ({ turns: new Map() });

/** Whether two lists hold the same objects in the same order. */
export const same_list = <T,>(a: readonly T[], b: readonly T[]): boolean => a === b || (a.length === b.length && a.every((x, i) => x === b[i]));

function group_all<T extends { id: string; taskId?: string }>(list: readonly T[], keep: (record: T) => boolean): Grouping<T> {
  const byTask = new Map<string, T[]>();
  for (const record of list) {
    if (!keep(record)) continue;
    const id = record.taskId ?? "";
    const own = byTask.get(id);
    if (own) own.push(record);
    else byTask.set(id, [record]);
  }
  return { list, byTask };
}

/**
 * `list` sorted into turns, from the sorting of the previous list where the records were only
 * replaced in place or added at the end (a reply growing, a step finishing, a turn starting).
 * Anything else (a record removed, moved to another turn) sorts the whole list again.
 */
function group<T extends { id: string; taskId?: string }>(list: readonly T[], previous: Grouping<T> | undefined, keep: (record: T) => boolean): Grouping<T> {
  if (previous?.list === list) return previous;
  if (!previous || list.length < previous.list.length) return group_all(list, keep);
  const old = previous.list;
  // The previous grouping is not used again, so its map is reused; the lists in it are not, since
  // the turns built from them compare them with the new ones.
  const byTask = previous.byTask;
  const copied = new Set<string>();
  const own_copy = (id: string): T[] => {
    const own = byTask.get(id) ?? [];
    if (copied.has(id)) return own;
    copied.add(id);
    const copy = [...own];
    byTask.set(id, copy);
    return copy;
  };
  for (let i = 0; i < list.length; i++) {
    const record = list[i]!;
    if (i < old.length) {
      const before = old[i]!;
      if (record === before) continue;
      const id = record.taskId ?? "";
      // Only a record replaced by its own new version keeps its place in its turn: one removed
      // while another is added at the end would otherwise take the removed one's place.
      if (record.id !== before.id || id !== (before.taskId ?? "") || keep(record) !== keep(before)) return group_all(list, keep);
      if (!keep(record)) continue;
      const own = own_copy(id);
      const at = own.indexOf(before);
      if (at < 0) return group_all(list, keep);
      own[at] = record;
    } else if (keep(record)) own_copy(record.taskId ?? "").push(record);
  }
  return { list, byTask };
}

const every_record = () => true;
const not_question_tool = (a: Activity) => !QUESTION_TOOLS.has(a.tool ?? "");
const NO_RECORDS: Turn = { messages: [], activities: [], questions: [] };

/**
 * The open conversation's turns in order (its tasks, then records of turns it does not know), each
 * with its items; `cache` carries the groups built by the last call.
 */
export function turn_groups({ tasks, messages, activities, questions }: TurnListInput, cache: TurnCache = new_turn_cache()): TurnGroup[] {
  const m = (cache.messages = group(messages, cache.messages, every_record));
  const a = (cache.activities = group(activities, cache.activities, not_question_tool));
  const q = (cache.questions = group(questions, cache.questions, every_record));
  const taskIds = new Set(tasks.map((t) => t.id));
  const orphanIds = new Set<string>();
  for (const byTask of [m.byTask, a.byTask, q.byTask]) for (const id of byTask.keys()) if (!taskIds.has(id)) orphanIds.add(id);

  const groups: TurnGroup[] = [];
  const built = new Map<string, TurnGroup>();
  const add = (taskId: string, task: Task | undefined) => {
    const own: Turn = {
      messages: m.byTask.get(taskId) ?? NO_RECORDS.messages,
      activities: a.byTask.get(taskId) ?? NO_RECORDS.activities,
      questions: q.byTask.get(taskId) ?? NO_RECORDS.questions,
    };
    let turn = cache.turns.get(taskId);
    if (
      !turn ||
      turn.task !== task ||
      !same_list(turn.messages, own.messages) ||
      !same_list(turn.activities, own.activities) ||
      !same_list(turn.questions, own.questions)
    ) {
      turn = { ...own, taskId, task, items: [] };
      add_turn(turn.items, taskId, task, own);
    }
    built.set(taskId, turn);
    groups.push(turn);
  };
  for (const task of tasks) add(task.id, task);
  for (const taskId of orphanIds) add(taskId, undefined);
  cache.turns = built;
  return groups;
}

/** The items of the open conversation, one turn after another. */
export function turn_list(input: TurnListInput, cache?: TurnCache): TranscriptItem[] {
  return turn_groups(input, cache).flatMap((g) => g.items);
}

function add_turn(items: TranscriptItem[], taskId: string, task: Task | undefined, own: Turn) {
  // The turn's task (its attachments, its collaboration origin) belongs to its first user message
  // only; a later one (a message added while the turn ran) is shown as itself.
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
    else if (entry.message.role === "user") items.push({ type: "user", id: entry.message.id, message: entry.message });
    else items.push({ type: "assistant", id: entry.message.id, message: entry.message, task });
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
