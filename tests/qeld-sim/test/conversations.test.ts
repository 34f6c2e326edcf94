import { after, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { start_sim, type Sim } from "../src/server.ts";
import { chunks, script_for } from "../src/agent.ts";

let sim: Sim;
type Json = Record<string, any>;
const auth = { Authorization: "Bearer tok" };

async function api(path: string, method = "GET", body?: unknown): Promise<{ status: number; body: Json }> {
  const res = await fetch(`${sim.url}${path}`, {
    method,
    headers: body === undefined ? auth : { ...auth, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : {} };
}
const control = (path: string, method: string, body?: unknown) =>
  fetch(`${sim.url}/__sim/${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) }).then((r) => r.json());

interface Ev {
  id: number;
  event: string;
  data: Json;
}

/** Reads a turn's event stream until `until` holds, then cuts it. */
async function events(taskId: string, after: number, until: (list: Ev[]) => boolean): Promise<Ev[]> {
  const res = await fetch(`${sim.url}/tasks/${taskId}/events?after=${after}`, { headers: auth });
  assert.equal(res.headers.get("content-type"), "text/event-stream");
  const reader = res.body!.getReader();
  const decoder = new TextDecoder();
  let text = "";
  const list: Ev[] = [];
  while (!until(list)) {
    const { done, value } = await reader.read();
    if (done) break;
    text += decoder.decode(value, { stream: true });
    let end: number;
    while ((end = text.indexOf("\n\n")) >= 0) {
      const block = text.slice(0, end);
      text = text.slice(end + 2);
      const id = /^id: (\d+)$/m.exec(block);
      if (!id) continue;
      list.push({ id: Number(id[1]), event: /^event: (.*)$/m.exec(block)![1], data: JSON.parse(/^data: (.*)$/m.exec(block)![1]) });
    }
  }
  await reader.cancel();
  return list;
}

const ended = (list: Ev[]) => list.some((e) => ["succeeded", "failed", "cancelled"].includes(e.data.status));

before(async () => {
  sim = await start_sim({ token: "tok" });
});
after(() => sim.close());
beforeEach(async () => {
  sim.state.reset();
  await control("agent", "PUT", { stepMs: 2 });
});

describe("qeld-sim conversations", () => {
  it("runs a turn: queued, running, steps, a growing Markdown reply with code, usage, succeeded", async () => {
    const created = await api("/tasks", "POST", { prompt: "Write a python script that counts words", runner: "codex", model: "gpt-5" });
    assert.equal(created.status, 200);
    const task = created.body;
    assert.equal(task.status, "queued");
    assert.equal(task.seq, 1);
    const list = await events(task.id, 0, ended);
    assert.deepEqual(list.map((e) => e.id), list.map((_, i) => i + 1));
    assert.equal(list[0].data.status, "queued");
    assert.equal(list[1].data.status, "running");
    const messages = list.filter((e) => e.event === "message");
    assert.ok(messages.length > 5);
    for (let i = 1; i < messages.length; i++) assert.ok(messages[i].data.message.startsWith(messages[i - 1].data.message));
    const reply = messages.at(-1)!.data.message as string;
    assert.match(reply, /```python\n/);
    assert.ok(list.some((e) => e.event === "activity" && e.data.activity.status === "completed"));
    assert.ok(list.some((e) => e.event === "usage" && e.data.usage.outputTokens > 0));
    assert.equal(list.at(-1)!.data.status, "succeeded");

    const detail = await api(`/sessions/${task.sessionId}`);
    assert.equal(detail.body.session.runner, "codex");
    assert.equal(detail.body.session.model, "gpt-5");
    assert.equal(detail.body.session.title, "Write a python script that counts words");
    assert.deepEqual(detail.body.session.messages.map((m: Json) => m.role), ["user", "assistant"]);
    assert.equal(detail.body.session.messages[1].content, reply);
    assert.equal(detail.body.tasks[0].eventId, list.at(-1)!.id);
    assert.equal(detail.body.full, true);

    // Resuming after an id replays only what follows it.
    const rest = await events(task.id, list.length - 2, (l) => l.length === 2);
    assert.deepEqual(rest.map((e) => e.id), [list.length - 1, list.length]);
  });

  it("pages history with before, answers since with changed turns or a reset, and moves rev", async () => {
    await control("agent", "PUT", { stepMs: 0 });
    let sessionId = "";
    for (let i = 0; i < 25; i++) {
      const t = await api("/tasks", "POST", { prompt: `step ${i}`, ...(sessionId ? { sessionId } : {}) });
      sessionId = t.body.sessionId;
      await events(t.body.id, 0, ended);
    }
    const newest = await api(`/sessions/${sessionId}/history?limit=20`);
    assert.deepEqual(newest.body.tasks.map((t: Json) => t.seq), Array.from({ length: 20 }, (_, i) => i + 6));
    assert.equal(newest.body.before, "seq-6");
    assert.equal(newest.body.session.messages.length, 40);
    const older = await api(`/sessions/${sessionId}/history?before=seq-6&limit=20`);
    assert.deepEqual(older.body.tasks.map((t: Json) => t.seq), [1, 2, 3, 4, 5]);
    assert.equal(older.body.before, undefined);

    const rev = newest.body.rev;
    assert.deepEqual((await api(`/sessions/${sessionId}/history?since=${rev}&limit=50`)).body.tasks, []);
    await api(`/sessions/${sessionId}`, "PATCH", { title: "Renamed" });
    const t = await api("/tasks", "POST", { prompt: "one more", sessionId });
    await events(t.body.id, 0, ended);
    const since = await api(`/sessions/${sessionId}/history?since=${rev}&limit=50`);
    assert.ok(since.body.rev > rev);
    assert.equal(since.body.session.title, "Renamed");
    assert.deepEqual(since.body.tasks.map((x: Json) => x.seq), [26]);
    assert.equal((await api(`/sessions/${sessionId}?since=${rev}`)).body.full, false);

    await control("agent", "PUT", { resetSince: true });
    const reset = await api(`/sessions/${sessionId}/history?since=${rev}&limit=50`);
    assert.equal(reset.body.reset, true);
    assert.equal((await api(`/sessions/${sessionId}/history?since=${rev}&limit=50`)).body.reset, undefined);
  });

  it("asks a question when the prompt wants one, waits for the answer, then replies", async () => {
    const t = (await api("/tasks", "POST", { prompt: "Build it, but ask me first" })).body;
    const asked = await events(t.id, 0, (l) => l.some((e) => e.event === "question"));
    const question = asked.at(-1)!.data.question;
    assert.equal(question.status, "pending");
    assert.ok(question.options.length > 1);
    assert.equal((await api("/sessions")).body.sessions[0].waiting, true);
    const answered = await api(`/tasks/${t.id}/questions/${question.id}/answer`, "POST", { answer: "Rust" });
    assert.equal(answered.body.status, "answered");
    assert.equal(answered.body.answer, "Rust");
    assert.equal((await api(`/tasks/${t.id}/questions/${question.id}/answer`, "POST", { answer: "again" })).status, 409);
    const rest = await events(t.id, asked.at(-1)!.id, ended);
    assert.equal(rest.at(-1)!.data.status, "succeeded");
    assert.equal((await api("/sessions")).body.sessions[0].waiting, false);
  });

  it("asks for approval when the prompt mentions it", () => {
    assert.equal(script_for("Deploy it if I approve").ask?.kind, "approval");
    assert.equal(script_for("hello").ask, undefined);
    const parts = chunks("one two three four five six seven", 2);
    assert.equal(parts.at(-1), "one two three four five six seven");
  });

  it("holds a list built before the next question until released, and sets that question waiting only once the list is built", async () => {
    const prompt = "Delete the build folder, ask for approval";
    const steps = script_for(prompt).steps.length;
    assert.deepEqual(await control("hold-list", "POST"), { ok: true });
    const t = (await api("/tasks", "POST", { prompt })).body;
    // Every step done, and still no question: it waits for the list to be asked for.
    const done = (l: Ev[]) => l.filter((e) => e.event === "activity" && e.data.activity.status === "completed").length === steps;
    assert.equal((await events(t.id, 0, done)).some((e) => e.event === "question"), false);
    const held = (await control("conversations", "GET")) as Json;
    assert.deepEqual([held.questions.length, held.sessions[0].waiting], [0, false]);

    // Archived conversations are not the list held.
    assert.equal((await api("/sessions?archived=true")).status, 200);
    let answered = false;
    const list = api("/sessions").then((a) => ((answered = true), a));
    await events(t.id, 0, (l) => l.some((e) => e.event === "question"));
    assert.equal(((await control("conversations", "GET")) as Json).sessions[0].waiting, true);
    assert.deepEqual(await control("held", "GET"), [{ method: "GET", path: "/sessions" }]);
    assert.equal(answered, false);
    assert.deepEqual(await control("release", "POST", { path: "/sessions" }), { released: 1 });
    const answer = await list;
    assert.deepEqual(answer.body.sessions.map((s: Json) => [s.id, s.waiting]), [[t.sessionId, false]]);
    // One hold holds one list.
    assert.deepEqual((await api("/sessions")).body.sessions.map((s: Json) => s.waiting), [true]);
  });

  it("steers a running turn, cancels it, and fails a turn on request", async () => {
    await control("agent", "PUT", { hold: true });
    const t = (await api("/tasks", "POST", { prompt: "Refactor the parser" })).body;
    await events(t.id, 0, (l) => l.some((e) => e.event === "message"));
    assert.equal((await api(`/tasks/${t.id}/steer`, "POST", { prompt: "   " })).status, 400);
    assert.equal((await api(`/tasks/${t.id}/steer`, "POST", { prompt: "use regexes" })).status, 200);
    const steered = await events(t.id, 0, (l) => l.some((e) => e.event === "message" && e.data.role === "user"));
    assert.equal(steered.at(-1)!.data.message, "use regexes");
    await api(`/tasks/${t.id}/cancel`, "POST");
    const done = await events(t.id, 0, ended);
    assert.equal(done.at(-1)!.data.status, "cancelled");
    assert.equal((await api(`/tasks/${t.id}/steer`, "POST", { prompt: "late" })).status, 409);

    await control("agent", "PUT", { hold: false, fail: true });
    const f = (await api("/tasks", "POST", { prompt: "Try this" })).body;
    const failed = await events(f.id, 0, ended);
    assert.equal(failed.at(-1)!.event, "error");
    assert.equal(failed.at(-1)!.data.status, "failed");
    assert.match(failed.at(-1)!.data.message, /simulated/);
  });

  it("queues turns beyond the free slots and reports positions on /queue and the global stream", async () => {
    await control("agent", "PUT", { slots: 1, hold: true });
    const a = (await api("/tasks", "POST", { prompt: "first" })).body;
    const b = (await api("/tasks", "POST", { prompt: "second" })).body;
    const c = (await api("/tasks", "POST", { prompt: "third" })).body;
    const queue = (await api("/queue")).body;
    assert.deepEqual(queue.running.map((r: Json) => r.id), [a.id]);
    assert.deepEqual(queue.queued.map((q: Json) => [q.id, q.queuePosition, q.queueReason]), [
      [b.id, 1, "slots"],
      [c.id, 2, "slots"],
    ]);
    const kinds = sim.state.events.map((e) => e.event);
    for (const kind of ["session", "task", "queue"]) assert.ok(kinds.includes(kind), kind);
    await api(`/tasks/${b.id}/cancel`, "POST");
    assert.deepEqual((await api("/queue")).body.queued.map((q: Json) => [q.id, q.queuePosition]), [[c.id, 1]]);
    assert.equal((await api(`/tasks/${b.id}`)).body.status, "cancelled");
  });

  it("renames, pins, archives, hands out unique handles and deletes conversations", async () => {
    await control("agent", "PUT", { stepMs: 0 });
    const one = (await api("/tasks", "POST", { prompt: "one" })).body.sessionId;
    const two = (await api("/tasks", "POST", { prompt: "two" })).body.sessionId;
    assert.equal((await api(`/sessions/${one}`, "PATCH", { handle: "A" })).status, 400);
    assert.equal((await api(`/sessions/${one}`, "PATCH", { handle: "bob" })).body.handle, "bob");
    const taken = await api(`/sessions/${two}`, "PATCH", { handle: "bob" });
    assert.equal(taken.status, 409);
    assert.equal(taken.body.code, "handle_taken");
    assert.equal((await api(`/sessions/${two}`, "PATCH", { handle: "bob", takeHandle: true })).body.handle, "bob");
    assert.equal((await api(`/sessions/${one}`)).body.session.handle, undefined);
    await api(`/sessions/${one}`, "PATCH", { pinned: true, archived: true });
    assert.deepEqual((await api("/sessions")).body.sessions.map((s: Json) => s.id), [two]);
    assert.deepEqual((await api("/sessions?archived=true")).body.sessions.map((s: Json) => [s.id, s.pinned]), [[one, true]]);
    assert.equal((await api(`/sessions/${two}`, "DELETE")).status, 204);
    assert.equal((await api(`/sessions/${two}`)).status, 404);
    assert.ok(sim.state.events.some((e) => e.event === "session.deleted" && JSON.parse(e.data).id === two));
    await control("forget", "POST", { id: one });
    assert.equal((await api(`/sessions/${one}/history`)).status, 404);
  });

  it("takes multipart uploads in the field file and refuses unknown attachments", async () => {
    const form = new FormData();
    form.append("file", new Blob([new Uint8Array([137, 80, 78, 71])], { type: "image/png" }), "shot.png");
    const res = await fetch(`${sim.url}/uploads`, { method: "POST", headers: auth, body: form });
    const upload = await res.json();
    assert.deepEqual([upload.name, upload.type, upload.size], ["shot.png", "image/png", 4]);
    const art = await fetch(`${sim.url}/artifacts/${upload.id}`, { headers: auth });
    assert.deepEqual([...new Uint8Array(await art.arrayBuffer())], [137, 80, 78, 71]);
    const wrong = new FormData();
    wrong.append("image", new Blob(["x"]), "x.png");
    assert.equal((await fetch(`${sim.url}/uploads`, { method: "POST", headers: auth, body: wrong })).status, 400);
    assert.equal((await api("/tasks", "POST", { prompt: "look", attachments: ["nope"] })).status, 400);
    const ok = await api("/tasks", "POST", { prompt: "look", attachments: [upload.id] });
    assert.deepEqual(ok.body.attachments, [upload.id]);
  });

  it("lists and cancels collaboration requests, keeping or stopping the turn", async () => {
    await control("agent", "PUT", { hold: true });
    const from = (await api("/tasks", "POST", { prompt: "ask the other agent" })).body.sessionId;
    const target = (await api("/tasks", "POST", { prompt: "handle requests" })).body;
    const r = await control("collab", "POST", { from, to: target.sessionId, text: "Check the tests" });
    assert.deepEqual((await api(`/collab?session=${from}`)).body.requests.map((x: Json) => x.id), [r.id]);
    assert.deepEqual((await api("/collab?session=other")).body.requests, []);
    const kept = await api(`/collab/requests/${r.id}/cancel`, "POST");
    assert.equal(kept.body.status, "cancelled");
    assert.equal(kept.body.turnKept, target.id);
    const r2 = await control("collab", "POST", { from, to: target.sessionId, text: "again" });
    const stopped = await api(`/collab/requests/${r2.id}/cancel?stopTurn=true`, "POST");
    assert.equal(stopped.body.turnKept, "");
    await control("features", "PUT", { agentCollaboration: false });
    assert.equal((await api(`/collab?session=${from}`)).status, 404);
    assert.ok(!(await api("/health")).body.features.includes("agentCollaboration"));
  });

  it("offers two runners with models, efforts and steering in Health", async () => {
    const health = (await api("/health")).body;
    assert.deepEqual(health.runners.map((r: Json) => [r.name, r.steer]), [
      ["claude", true],
      ["codex", false],
    ]);
    for (const r of health.runners) assert.ok(r.models.length > 1 && r.efforts.length > 1);
    for (const f of ["events", "queue", "sessionHistory", "agentCollaboration", "sessionAdmin"]) assert.ok(health.features.includes(f));
    await control("features", "PUT", { sessionHistory: false });
    const t = (await api("/tasks", "POST", { prompt: "x" })).body;
    assert.equal((await api(`/sessions/${t.sessionId}/history`)).status, 404);
  });

  it("goes away (no answer at all) and comes back with turns that kept running", async () => {
    await control("agent", "PUT", { stepMs: 5 });
    const t = (await api("/tasks", "POST", { prompt: "long job" })).body;
    await control("away", "PUT", { away: true });
    await assert.rejects(fetch(`${sim.url}/health`, { headers: auth }));
    await new Promise((r) => setTimeout(r, 100));
    await control("away", "PUT", { away: false });
    const list = await events(t.id, 0, ended);
    assert.equal(list.at(-1)!.data.status, "succeeded");
  });

  it("cuts per-turn streams on request", async () => {
    await control("agent", "PUT", { hold: true });
    const t = (await api("/tasks", "POST", { prompt: "wait" })).body;
    const res = await fetch(`${sim.url}/tasks/${t.id}/events`, { headers: auth });
    const reader = res.body!.getReader();
    await reader.read();
    assert.equal((await control("drop-task", "POST", { taskId: t.id })).dropped, 1);
    await assert.rejects(async () => {
      for (;;) if ((await reader.read()).done) throw new Error("ended");
    });
  });
});
