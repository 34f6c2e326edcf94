import { createElement } from "react";
import { renderToString } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { Activity, Task } from "../conversations/types";
import type { Health } from "../daemon/health";
import { ActivityList } from "./activity-list";
import { click_point, model_line, panel_steps, started_line, step_detail, usage_line, worked_ms, works_in } from "./steps";

const act = (id: string, fields: Partial<Activity> = {}): Activity => ({ id, taskId: "t1", kind: "tool", status: "completed", ...fields });

describe("panel_steps", () => {
  it("leaves out reasoning and notices, keeps the last 200, and puts pending questions last", () => {
    const activities = [act("r", { kind: "reasoning" }), act("n", { kind: "notice" }), ...Array.from({ length: 205 }, (_, i) => act(`a${i}`))];
    const questions = [
      { id: "q1", taskId: "t1", status: "answered", text: "old" },
      { id: "q2", taskId: "t1", status: "pending", text: "Which one?" },
    ];
    const steps = panel_steps(activities, questions, [], null);
    expect(steps).toHaveLength(201);
    expect(steps[0]!.id).toBe("a5");
    expect(steps[199]!.id).toBe("a204");
    expect(steps[200]).toMatchObject({ type: "question", id: "q:q2" });
  });

  it("takes the runner of the step's turn, else the conversation's", () => {
    const tasks: Task[] = [{ id: "t1", runner: "codex" }, { id: "t2" }];
    const steps = panel_steps([act("a"), act("b", { taskId: "t2" }), act("c", { taskId: "gone" })], [], tasks, { id: "s", runner: "claude" });
    expect(steps.map((s) => (s.type === "activity" ? s.runner : null))).toEqual(["codex", "claude", "claude"]);
  });
});

describe("step_detail", () => {
  it.each<[string, Partial<Activity>, string]>([
    ["a failing command gives its exit code", { kind: "command", exitCode: 2, error: "boom" }, "exit 2"],
    ["a command that succeeded gives its error, if any", { kind: "command", exitCode: 0 }, ""],
    ["file changes give base names of both path styles", { kind: "file_change", changes: [{ path: "src/a/main.ts" }, { path: "C:\\w\\notes.txt" }, { path: "dir/" }] }, "main.ts, notes.txt, dir"],
    ["any other step gives its error", { kind: "tool", error: "window not found" }, "window not found"],
  ])("%s", (_name, fields, want) => {
    expect(step_detail(act("x", fields))).toBe(want);
  });
});

describe("fields of another type than qeld documents", () => {
  const odd = <T,>(value: unknown) => value as T;
  it.each<[string, Partial<Activity>, string]>([
    ["an error sent as an object reads as none", { kind: "tool", error: odd<string>({ message: "boom" }) }, ""],
    ["file changes that are no list read as none", { kind: "file_change", changes: odd<Activity["changes"]>({ path: "a.txt" }) }, ""],
    ["a file change without a path is left out", { kind: "file_change", changes: odd<Activity["changes"]>([{ kind: "add" }, { path: 7 }, { path: "src/b.ts" }]) }, "b.ts"],
  ])("%s", (_name, fields, want) => {
    expect(step_detail(act("x", fields))).toBe(want);
  });

  it("a cost sent as text is left out of the usage line", () => {
    const task = odd<Task>({ id: "t", usage: { inputTokens: 1000, outputTokens: 200, costUsd: "0.5" } });
    expect(usage_line([task])).toBe("1.2K tokens");
  });

  it.each<[string, unknown, unknown, string[]]>([
    ["steps and questions sent as objects are none", { a: 1 }, { a: 1 }, []],
    ["steps and questions sent as null are none", null, null, []],
    ["entries that are null or no record are left out", [null, act("a"), 3, [act("b")]], [null, { id: "q", status: "pending" }, "q2"], ["a", "q:q"]],
  ])("%s", (_name, activities, questions, want) => {
    expect(panel_steps(activities, questions, [], null).map((s) => s.id)).toEqual(want);
  });

  it("a pending question whose text is an object is listed without it", () => {
    const steps = panel_steps([], [odd({ id: "q", status: "pending", text: { body: "Which?" } })], [], null);
    const html = renderToString(createElement(ActivityList, { steps, sessions: [], selected: true }));
    expect(html).toContain("Needs you · <");
  });
});

describe("works_in", () => {
  const health = (fields: Partial<Health>): Health => ({ apiVersion: 3, version: "1", features: [], ...fields });
  const agents = [{ name: "codex", options: [{ key: "model", value: "x" }, { key: "workdir", value: "/srv/codex" }] }, { name: "claude", options: [] }];
  it.each<[string, Partial<Health>, string | undefined, string]>([
    ["the agent's own workdir option (list form)", { agents, workdir: "/home/w" }, "codex", "/srv/codex"],
    ["the agent's own workdir option (map form)", { agents: { codex: { options: [{ key: "workdir", value: "/m" }] } } }, "codex", "/m"],
    ["claude without an option: claudeWorkdir", { agents, claudeWorkdir: "/home/claude", workdir: "/home/w" }, "claude", "/home/claude"],
    ["another agent without an option: workdir", { claudeWorkdir: "/home/claude", workdir: "/home/w" }, "pi", "/home/w"],
    ["an empty option falls through", { agents: [{ name: "codex", options: [{ key: "workdir", value: "" }] }], workdir: "/home/w" }, "codex", "/home/w"],
    ["nothing known", {}, "codex", ""],
  ])("%s", (_name, fields, runner, want) => {
    expect(works_in(health(fields), runner)).toBe(want);
  });
});

describe("Details lines", () => {
  const turn = (createdAt: string, startedAt: string | undefined, finishedAt: string | undefined, usage?: Task["usage"]): Task => ({
    id: createdAt,
    createdAt,
    startedAt,
    finishedAt,
    usage,
  });

  it("model and effort come from the current turn when it names either, else from the conversation", () => {
    expect(model_line({ id: "t", model: "gpt-5", effort: "high" }, { id: "s", model: "o3" })).toBe("gpt-5 · high");
    expect(model_line({ id: "t", effort: "low" }, { id: "s", model: "o3", effort: "high" })).toBe("low");
    expect(model_line({ id: "t" }, { id: "s", model: "o3", effort: "high" })).toBe("o3 · high");
    expect(model_line(null, null)).toBe("");
  });

  it("worked time sums finished turns and skips unreadable or backwards times", () => {
    const tasks = [
      turn("2026-03-04T10:00:00Z", "2026-03-04T10:00:00Z", "2026-03-04T10:01:30Z"),
      turn("2026-03-04T11:00:00Z", "2026-03-04T11:00:00Z", "2026-03-04T10:59:00Z"),
      turn("2026-03-04T12:00:00Z", "2026-03-04T12:00:00Z", undefined),
      turn("2026-03-04T13:00:00Z", "nonsense", "2026-03-04T13:00:10Z"),
      turn("2026-03-04T14:00:00Z", "2026-03-04T14:00:00Z", "2026-03-04T14:02:00Z"),
    ];
    expect(worked_ms(tasks)).toBe(210_000);
    expect(started_line(tasks)).toMatch(/^Mar 4, .+ · worked 3m 30s$/);
    expect(started_line([turn("2026-03-04T10:00:00Z", undefined, undefined)])).not.toContain("worked");
    expect(started_line([])).toBe("");
  });

  it("usage sums input and output tokens, and shows the cost only when it is not zero", () => {
    const a = turn("1", undefined, undefined, { inputTokens: 1000, outputTokens: 250, costUsd: 0.012 });
    const b = turn("2", undefined, undefined, { inputTokens: 400, costUsd: 0.004 });
    expect(usage_line([a, b])).toBe("1.7K tokens · $0.02");
    expect(usage_line([turn("3", undefined, undefined, { outputTokens: 12 })])).toBe("12 tokens");
    expect(usage_line([turn("4", undefined, undefined)])).toBe("");
  });
});

describe("click_point", () => {
  const shot = (id: string, text: string) => act(id, { tool: "screenshot", text });
  const click = (id: string, fields: Partial<Activity> = {}) => act(id, { tool: "click", arguments: { x: 320, y: 540 }, ...fields });
  const SIZE = JSON.stringify({ point_width: 1280, point_height: 720 });
  it.each<[string, Activity[], ReturnType<typeof click_point>]>([
    ["a click placed on the screenshot's points", [shot("s", SIZE), click("c")], { id: "c", x: 0.25, y: 0.75, ratio: 1280 / 720 }],
    ["the latest finished click counts", [shot("s", SIZE), click("c1"), click("c2", { arguments: { x: 640, y: 360 } }), click("c3", { status: "running" })], { id: "c2", x: 0.5, y: 0.5, ratio: 1280 / 720 }],
    ["a screenshot without point_width gives no marker", [shot("s", JSON.stringify({ point_height: 720 })), click("c")], null],
    ["a screenshot whose text is not JSON gives no marker", [shot("s", "a window"), click("c")], null],
    ["the latest screenshot with a size counts", [shot("s1", JSON.stringify({ point_width: 640, point_height: 360 })), shot("s2", "later, no size"), click("c")], { id: "c", x: 0.5, y: 1.5, ratio: 640 / 360 }],
    ["coordinates that are not numbers give no marker", [shot("s", SIZE), click("c", { arguments: { x: "10", y: 5 } })], null],
  ])("%s", (_name, activities, want) => {
    expect(click_point(activities)).toEqual(want);
  });
  it.each<[string, unknown, ReturnType<typeof click_point>]>([
    ["steps sent as an object give no marker", { a: 1 }, null],
    ["entries that are null are passed over", [null, shot("s", SIZE), null, click("c")], { id: "c", x: 0.25, y: 0.75, ratio: 1280 / 720 }],
  ])("%s", (_name, activities, want) => {
    expect(click_point(activities)).toEqual(want);
  });
});
