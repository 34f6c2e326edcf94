import { invoke, shell_present } from "../bridge/shell";
import { is_final, type Activity, type Message, type Question, type Session, type Task } from "../conversations/types";

// Offline copies of conversations: the native history store inside the desktop app, an in-memory
// map with the same operations in the browser preview.

type Json = Record<string, unknown>;

/**
 * One turn as stored: its task, messages, activities and questions, in this key order; `cursor`
 * (the daemon's cursor of the page older than this turn) travels beside it, never inside.
 */
export interface TurnBundle {
  task: Task;
  messages: Message[];
  activities: Activity[];
  questions: Question[];
  cursor?: string | null;
}

/**
 * Ids the native quota must not trim: the conversation being saved, then every listed one whose
 * turn has not ended (a missing status counts as not ended).
 */
export function keep_list(id: string, sessions: readonly Session[]): string[] {
  return [id, ...sessions.filter((s) => !is_final(s.status)).map((s) => s.id)];
}

export interface LoadedCopy {
  session: Session;
  syncRev: number;
  oldest: number | null;
  cursor: string | null;
  turns: TurnBundle[];
}

export interface HistoryBridge {
  load(machine: string, id: string, before: number | null, limit: number): Promise<LoadedCopy | null>;
  list(machine: string): Promise<Session[]>;
  save(machine: string, session: Session, syncRev: number, bundles: TurnBundle[], replace: boolean, keep: string[]): Promise<void>;
  remove(machine: string, id: string | null): Promise<void>;
  prune(machine: string, ids: string[]): Promise<void>;
  clear(): Promise<void>;
  size(): Promise<number>;
}

function without_messages(session: Session): Json {
  const { messages: _messages, ...rest } = session;
  return rest;
}

/** The bundle's stored text: always in the order task, messages, activities, questions; never the cursor. */
function bundle_data(b: TurnBundle): string {
  return JSON.stringify({ task: b.task, messages: b.messages, activities: b.activities, questions: b.questions });
}

const seq_of = (b: TurnBundle) => (typeof b.task.seq === "number" ? b.task.seq : 0);
const rev_of = (b: TurnBundle) => (typeof b.task.rev === "number" ? b.task.rev : 0);

interface HistoryPage {
  session: string;
  syncRev: number;
  oldest: number | null;
  cursor: string | null;
  turns: { seq: number; data: string }[];
}

export class NativeHistoryBridge implements HistoryBridge {
  async load(machine: string, id: string, before: number | null, limit: number) {
    const page = await invoke<HistoryPage | null>("history_load", { machine, id, before, limit });
    if (page === null) return null;
    return {
      session: JSON.parse(page.session) as Session,
      syncRev: page.syncRev,
      oldest: page.oldest,
      cursor: page.cursor,
      turns: page.turns.map((t) => JSON.parse(t.data) as TurnBundle),
    };
  }
  async list(machine: string) {
    const sessions = await invoke<string[]>("history_list", { machine });
    return sessions.map((s) => JSON.parse(s) as Session);
  }
  async save(machine: string, session: Session, syncRev: number, bundles: TurnBundle[], replace: boolean, keep: string[]) {
    await invoke("history_save", {
      machine,
      replace,
      keep,
      conversation: { id: session.id, session: JSON.stringify(without_messages(session)), syncRev },
      turns: bundles.map((b) => ({ id: b.task.id, seq: seq_of(b), rev: rev_of(b), cursor: b.cursor ?? null, data: bundle_data(b) })),
    });
  }
  async remove(machine: string, id: string | null) {
    await invoke("history_remove", { machine, id });
  }
  async prune(machine: string, ids: string[]) {
    await invoke("history_prune", { machine, ids });
  }
  async clear() {
    await invoke("history_clear");
  }
  async size() {
    return invoke<number>("history_size");
  }
}

interface MemoryEntry {
  session: Session;
  syncRev: number;
  turns: Map<string, TurnBundle>;
}

const copy = <T>(value: T): T => structuredClone(value);

export class MemoryHistoryBridge implements HistoryBridge {
  private entries = new Map<string, MemoryEntry>();

  private key(machine: string, id: string) {
    return `${machine}\n${id}`;
  }

  private of_machine(machine: string): [string, MemoryEntry][] {
    return [...this.entries].filter(([k]) => k.startsWith(`${machine}\n`));
  }

  async load(machine: string, id: string, before: number | null, limit: number) {
    const entry = this.entries.get(this.key(machine, id));
    if (!entry) return null;
    const sorted = [...entry.turns.values()].sort((a, b) => seq_of(a) - seq_of(b));
    const below = before === null ? sorted : sorted.filter((b) => seq_of(b) < before);
    const page = limit > 0 ? below.slice(Math.max(0, below.length - limit)) : [];
    const first = sorted[0];
    return {
      session: copy(entry.session),
      syncRev: entry.syncRev,
      oldest: first ? seq_of(first) : null,
      cursor: first?.cursor ?? null,
      turns: page.map((b) => {
        const { cursor: _cursor, ...bundle } = copy(b);
        return bundle as TurnBundle;
      }),
    };
  }

  async list(machine: string) {
    return this.of_machine(machine).map(([, e]) => copy(e.session));
  }

  async save(machine: string, session: Session, syncRev: number, bundles: TurnBundle[], replace: boolean, _keep: string[]) {
    const key = this.key(machine, String(session.id));
    let entry = this.entries.get(key);
    if (!entry) this.entries.set(key, (entry = { session: { id: session.id }, syncRev: 0, turns: new Map() }));
    entry.session = copy(without_messages(session)) as Session;
    entry.syncRev = syncRev;
    if (replace) entry.turns.clear();
    for (const bundle of bundles) {
      const old = entry.turns.get(bundle.task.id);
      if (old && rev_of(old) > rev_of(bundle)) continue;
      entry.turns.set(bundle.task.id, { ...copy(bundle), cursor: bundle.cursor ?? old?.cursor ?? null });
    }
  }

  async remove(machine: string, id: string | null) {
    if (id !== null) this.entries.delete(this.key(machine, id));
    else for (const [k] of this.of_machine(machine)) this.entries.delete(k);
  }

  async prune(machine: string, ids: string[]) {
    for (const [k] of this.of_machine(machine)) {
      if (!ids.includes(k.slice(machine.length + 1))) this.entries.delete(k);
    }
  }

  async clear() {
    this.entries.clear();
  }

  async size() {
    const pairs = [...this.entries.values()].map((e) => [e.session, [...e.turns.values()]]);
    return JSON.stringify(pairs).length;
  }
}

/** Commands inside the desktop app, memory in the browser preview. */
export function create_history_bridge(): HistoryBridge {
  return shell_present() ? new NativeHistoryBridge() : new MemoryHistoryBridge();
}
