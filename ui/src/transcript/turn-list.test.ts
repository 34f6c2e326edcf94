import { describe, expect, it } from "vitest";
import { new_turn_cache, turn_list, type TranscriptItem } from "./turn-list";
import type { Activity, Message, Question, Task } from "../conversations/types";

const at = (s: number) => new Date(Date.UTC(2026, 0, 1, 12, 0, s)).toISOString();
const task = (id: string, status: string, extra: Partial<Task> = {}): Task => ({ id, status, ...extra });
const msg = (id: string, taskId: string, role: string, s: number, content = id): Message => ({ id, taskId, role, content, createdAt: at(s) });
const act = (id: string, taskId: string, s: number, extra: Partial<Activity> = {}): Activity => ({ id, taskId, kind: "tool", title: id, startedAt: at(s), ...extra });
const q = (id: string, taskId: string, s: number, status = "pending"): Question => ({ id, taskId, status, text: id, createdAt: at(s) });
const shape = (items: TranscriptItem[]) => items.map((i) => `${i.type}:${i.id}`);

describe("turn_list", () => {
  it("orders a turn by time and closes it by its status", () => {
    const items = turn_list({
      tasks: [task("t1", "succeeded"), task("t2", "running")],
      messages: [msg("u1", "t1", "user", 0), msg("t1:a", "t1", "assistant", 5), msg("u2", "t2", "user", 10)],
      activities: [act("a1", "t1", 2), act("a2", "t2", 11), act("n1", "t2", 12, { kind: "notice", text: "low disk" })],
      questions: [],
    });
    expect(shape(items)).toEqual(["user:u1", "steps:a1:steps", "assistant:t1:a", "footer:t1:footer", "user:u2", "steps:a2:steps", "working:t2:working"]);
    const working = items.at(-1) as Extract<TranscriptItem, { type: "working" }>;
    expect(working.latest?.id).toBe("a2");
    expect(working.questionPending).toBe(false);
  });

  it("makes up the user message from the prompt when the turn has none", () => {
    const items = turn_list({ tasks: [task("t1", "queued", { prompt: "hello", createdAt: at(1) })], messages: [], activities: [], questions: [] });
    expect(shape(items)).toEqual(["user:t1:user", "queued:t1:queued"]);
    expect((items[0] as { message: Message }).message).toMatchObject({ role: "user", content: "hello", createdAt: at(1) });
  });

  it.each([
    [2, "steps"],
    [3, "group"],
  ])("%i consecutive activities show as %s", (n, type) => {
    const activities = Array.from({ length: n }, (_, i) => act(`a${i}`, "t1", i + 1));
    const items = turn_list({ tasks: [task("t1", "succeeded")], messages: [], activities, questions: [] });
    expect(items[0]).toMatchObject({ type, id: `a0:${type}` });
    expect((items[0] as { activities: Activity[] }).activities).toHaveLength(n);
  });

  it("a question splits a run, and question tools are left out for their card", () => {
    const items = turn_list({
      tasks: [task("t1", "running")],
      messages: [],
      activities: [act("a1", "t1", 1), act("a2", "t1", 2), act("ask", "t1", 3, { tool: "ask_user" }), act("a3", "t1", 5), act("a4", "t1", 6)],
      questions: [q("q1", "t1", 4)],
    });
    expect(shape(items)).toEqual(["steps:a1:steps", "question:q:q1", "steps:a3:steps", "working:t1:working"]);
    expect((items.at(-1) as { questionPending: boolean }).questionPending).toBe(true);
  });

  it("shows two notices with the same text once, and a notice is never the latest step", () => {
    const items = turn_list({
      tasks: [task("t1", "running")],
      messages: [],
      activities: [act("a1", "t1", 1), act("n1", "t1", 2, { kind: "notice", text: "x" }), act("n2", "t1", 3, { kind: "notice", title: "x" })],
      questions: [],
    });
    expect((items[0] as { activities: Activity[] }).activities.map((a) => a.id)).toEqual(["a1", "n1"]);
    expect((items[1] as { latest?: Activity }).latest?.id).toBe("a1");
  });

  it("items of an unknown turn follow all tasks, without a closing item", () => {
    const items = turn_list({
      tasks: [task("t1", "succeeded")],
      messages: [msg("m9", "ghost", "assistant", 1), msg("u1", "t1", "user", 0)],
      activities: [act("a9", "other", 1)],
      questions: [],
    });
    expect(shape(items)).toEqual(["user:u1", "footer:t1:footer", "assistant:m9", "steps:a9:steps"]);
  });

  it("only the first user message of a turn carries its task; a message added while it ran shows as itself", () => {
    const attachments = ["up1"];
    const collab = { kind: "collab", deliveries: [{ requestId: "r1", kind: "request", text: "please" }] };
    for (const extra of [{ attachments }, { origin: collab }]) {
      const t1 = task("t1", "running", extra);
      const items = turn_list({
        tasks: [t1],
        messages: [msg("u1", "t1", "user", 0), msg("r1", "t1", "assistant", 2), msg("u2", "t1", "user", 3, "also do this")],
        activities: [],
        questions: [],
      });
      expect(shape(items)).toEqual(["user:u1", "assistant:r1", "user:u2", "working:t1:working"]);
      expect(items.map((i) => i.task)).toEqual([t1, t1, undefined, t1]);
    }
  });

  it("unreadable times sort last, ties keep messages before activities before questions", () => {
    const items = turn_list({
      tasks: [task("t1", "failed")],
      messages: [{ id: "late", taskId: "t1", role: "assistant", createdAt: "not a time" }, msg("m1", "t1", "assistant", 3)],
      activities: [act("a1", "t1", 3)],
      questions: [q("q1", "t1", 3, "answered")],
    });
    expect(shape(items)).toEqual(["assistant:m1", "steps:a1:steps", "question:q:q1", "assistant:late", "footer:t1:footer"]);
  });

  it("a turn whose records are unchanged keeps its items; a changed turn is built again, as without the cache", () => {
    // The store replaces only the records that change; the others stay the same objects.
    const tasks = [task("t1", "succeeded"), task("t2", "running")];
    const messages = [msg("u1", "t1", "user", 0), msg("r1", "t1", "assistant", 2), msg("u2", "t2", "user", 10)];
    const activities = [act("a1", "t1", 1), act("a2", "t2", 11)];
    const questions = [q("q1", "t1", 3, "answered")];
    const reply = (content: string) => msg("r2", "t2", "assistant", 12, content);
    const input = (m: Message, status = "running", more: { activities?: Activity[]; messages?: Message[] } = {}) => ({
      tasks: [tasks[0]!, status === "running" ? tasks[1]! : task("t2", status)],
      messages: [...(more.messages ?? messages), m],
      activities: more.activities ?? activities,
      questions,
    });
    const cache = new_turn_cache();
    const first = turn_list(input(reply("Hel")), cache);
    const a3 = act("a3", "t2", 13);
    // Whether the first turn keeps its items: only while its own records stay the same.
    const cases: [string, ReturnType<typeof input>, boolean][] = [
      ["a token more", input(reply("Hello")), true],
      ["a step more, at the end", input(reply("Hello"), "running", { activities: [...activities, act("a3", "t2", 13)] }), true],
      ["a step replaced in place", input(reply("Hello"), "running", { activities: [activities[0]!, act("a2", "t2", 11, { status: "completed" }), a3] }), true],
      // One step gone and another added at the end, the list as long as before; equal times keep the list's order.
      ["a step gone and one more at the end", input(reply("Hello"), "running", { activities: [activities[0]!, a3, act("a4", "t2", 13)] }), true],
      ["a question tool among the steps", input(reply("Hello"), "running", { activities: [activities[0]!, act("ask", "t2", 12, { tool: "ask_user" }), act("a3", "t2", 13)] }), true],
      ["a record of an unknown turn", input(reply("Hello"), "running", { messages: [...messages, msg("m9", "ghost", "assistant", 1)] }), true],
      ["a step gone", input(reply("Hello"), "running", { activities: [activities[1]!] }), false],
      ["a message moved to the other turn", input(reply("Hello"), "running", { messages: [messages[0]!, msg("r1", "t2", "assistant", 2), messages[2]!] }), false],
      ["the turn ends", input(reply("Hello"), "succeeded"), false],
    ];
    let before = first;
    for (const [what, next, kept] of cases) {
      const items = turn_list(next, cache);
      expect(items, what).toEqual(turn_list(next));
      const firstTurn = (list: TranscriptItem[]) => list.filter((i) => i.task?.id === "t1");
      if (kept) firstTurn(items).forEach((item, i) => expect(item, what).toBe(firstTurn(before)[i]));
      // The changed second turn is built again.
      expect(items.find((i) => i.task?.id === "t2"), what).not.toBe(before.find((i) => i.task?.id === "t2"));
      before = items;
    }
    // A turn gone from the records leaves the cache.
    turn_list({ tasks: [tasks[0]!], messages: [], activities: [], questions: [] }, cache);
    expect([...cache.turns.keys()]).toEqual(["t1"]);
  });
});
