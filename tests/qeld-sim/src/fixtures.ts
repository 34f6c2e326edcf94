import type { Conversations } from "./conversations.ts";
import { screenshot } from "./png.ts";

// Finished conversations made at once, for tests and demos that need history: many turns with
// long Markdown replies, code, links, steps of every kind and screenshots.

type Json = Record<string, unknown>;

const CODE = [
  ["python", 'import json\n\n\ndef totals(path: str) -> dict[str, int]:\n    with open(path) as f:\n        rows = json.load(f)\n    out: dict[str, int] = {}\n    for row in rows:\n        out[row["name"]] = out.get(row["name"], 0) + row["count"]\n    return out'],
  ["ts", "export function chunk<T>(items: T[], size: number): T[][] {\n  const out: T[][] = [];\n  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));\n  return out;\n}"],
  ["bash", 'for f in logs/*.log; do\n  echo "== $f"\n  grep -c ERROR "$f"\ndone'],
  ["sql", "SELECT day, COUNT(*) AS visits\nFROM hits\nWHERE day >= date('now', '-7 days')\nGROUP BY day\nORDER BY day;"],
] as const;

function reply(n: number, long: boolean): string {
  const [lang, code] = CODE[n % CODE.length];
  const extra = long
    ? "\n\n| step | what | time |\n|---|---|---|\n| 1 | read the inputs | 2s |\n| 2 | compute totals | 1s |\n| 3 | write the report | 1s |\n\n" +
      Array.from({ length: 6 }, (_, i) => `${i + 1}. Point ${i + 1} of turn ${n}: checked, with ~~one~~ no open question.`).join("\n") +
      "\n\n- [x] inputs read\n- [ ] report reviewed"
    : "";
  return `Turn ${n} is done. I followed the [project notes](https://example.com/notes/${n}) and wrote this:\n\n\`\`\`${lang}\n${code}\n\`\`\`${extra}\n\nAnything else for turn ${n}?`;
}

/**
 * A conversation of `turns` finished turns; answers its id. Options for the last turn: `reply` (its
 * reply's Markdown; "{artifact}" in it stands for the screenshot's artifact id), `steer` (a second
 * user message of the turn, as one added while it ran), `attach` (the turn carries the screenshot as
 * an attachment) and `malformed` (some of its fields of another type than qeld's: the attachments
 * and a pending question's options as text, the reply's content as a number), `runner` (any value
 * for its runner).
 */
export function seed_conversation(conv: Conversations, body: Json): Json {
  const turns = Math.max(1, Math.min(2000, Number(body.turns) || 1));
  const long = body.long === true;
  const title = typeof body.title === "string" && body.title ? body.title : `History of ${turns} turns`;
  const start = Date.now() - turns * 60_000;
  const at = (n: number, s: number) => new Date(start + n * 60_000 + s * 1000).toISOString();
  const id = `s-seed${conv.sessions.size}${Math.floor(Math.random() * 1e6).toString(16)}`;
  const artifact = conv.add_upload("screen.png", "image/png", screenshot(turns % 360));
  const last = (n: number) => n === turns;
  const malformed = body.malformed === true;
  for (let n = 1; n <= turns; n++) {
    const taskId = `${id}-t${n}`;
    const rev = ++conv.clock;
    conv.tasks.set(taskId, {
      id: taskId,
      sessionId: id,
      status: "succeeded",
      eventId: 0,
      seq: n,
      rev,
      createdAt: at(n, 0),
      startedAt: at(n, 1),
      finishedAt: at(n, 9),
      runner: "claude",
      model: "claude-sonnet",
      prompt: `Question number ${n}`,
      usage: { inputTokens: 1200 + n, outputTokens: 300 + n, costUsd: 0.004 * n },
      ...(last(n) && body.attach === true ? { attachments: [String(artifact.id)] } : {}),
      ...(last(n) && malformed ? { attachments: String(artifact.id) } : {}),
      ...(last(n) && "runner" in body ? { runner: body.runner } : {}),
    } as never);
    conv.messages.push({ id: `${taskId}-u`, taskId, role: "user", content: `Question number ${n}`, createdAt: at(n, 0) });
    conv.activities.push(
      { id: `${taskId}-a1`, taskId, kind: "command", title: "Ran ls", command: "ls", exitCode: 0, text: "README.md\nsrc", status: "completed", startedAt: at(n, 2), updatedAt: at(n, 3) },
      { id: `${taskId}-a2`, taskId, kind: "tool", tool: "screenshot", title: "Took a screenshot", images: [String(artifact.id)], arguments: { display: 1 }, status: "completed", startedAt: at(n, 4), updatedAt: at(n, 5) },
    );
    if (last(n) && typeof body.steer === "string") conv.messages.push({ id: `${taskId}-s`, taskId, role: "user", content: body.steer, createdAt: at(n, 6) });
    const text = last(n) && typeof body.reply === "string" ? body.reply.replaceAll("{artifact}", String(artifact.id)) : reply(n, long);
    conv.messages.push({ id: `${taskId}:m1`, taskId, role: "assistant", content: (last(n) && malformed ? 42 : text) as never, createdAt: at(n, 8) });
    if (last(n) && malformed) {
      conv.questions.push({ id: `${taskId}-q`, taskId, kind: "question", text: "Which one?", options: "yes" as never, status: "pending", createdAt: at(n, 7) } as never);
    }
  }
  const rev = conv.clock;
  conv.sessions.set(id, {
    id,
    title,
    pinned: false,
    archived: false,
    createdAt: at(1, 0),
    updatedAt: at(turns, 9),
    runner: "claude",
    status: "succeeded",
    waiting: false,
    rev,
  } as never);
  return { id, artifact: String(artifact.id) };
}
