import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeDaemon, answer, make_store, session, turn, until } from "./fake-daemon";

let daemon: FakeDaemon;
const never = () => new Promise<never>(() => {});
beforeEach(async () => {
  daemon = await new FakeDaemon().start();
  daemon.on("GET /health", { body: { apiVersion: 3, features: ["sessionHistory"] } });
});
afterEach(() => daemon.close());

async function bound() {
  const t = make_store();
  daemon
    .on("GET /sessions", { body: { sessions: [session("s")] } })
    .on("GET /sessions/s/history", { body: answer("s", [turn("s", 1)], { rev: 1 }) });
  await t.store.setMachine("m", daemon.url, "s", "m", "Studio Mac");
  await until(() => t.store.tasks.length === 1 && t.store.sync === "" && !t.store.loading, "open");
  return t;
}

// The check that follows a send whose answer never came, against answers a daemon may give it.
describe("the check of a send whose answer never came", () => {
  it.each([
    ["a daemon still starting (503) leaves it unconfirmed, Send held", 503, true],
    ["the conversation gone (404) settles it as not arrived, Send offered", 404, false],
  ] as const)("%s", async (_name, status, held) => {
    const t = await bound();
    t.store.requestTimeoutMs = 200;
    daemon.on("POST /tasks", never);
    daemon.on("GET /sessions/s/history", { status, body: { error: "no" } });
    expect(await t.store.submit("Hello")).toBe(false);
    await until(() => t.lines.some((l) => l.startsWith("checking the message that got no answer failed")), "the check");
    expect([t.store.unconfirmedHere, t.store.delivered]).toEqual([held, null]);
  });

  it("a new turn whose messages come as no list still counts as the message's own", async () => {
    const t = await bound();
    t.store.requestTimeoutMs = 200;
    daemon.on("POST /tasks", never);
    const body = answer("s", [turn("s", 2)], { rev: 2 }) as any;
    delete body.tasks[0].prompt;
    body.session.messages = "oops";
    daemon.on("GET /sessions/s/history", { body });
    expect(await t.store.submit("Hello")).toBe(false);
    await until(() => t.lines.some((l) => l.startsWith("the message that got no answer") || l.startsWith("checking the message")), "the check");
    expect(t.store.delivered).not.toBeNull();
  });

  it("from a new chat, a new conversation that cannot be read is passed over for the one carrying the prompt", async () => {
    const t = make_store();
    daemon.on("GET /sessions", { body: { sessions: [session("s")] } }).on("GET /sessions/s/history", { body: answer("s", [turn("s", 1)], { rev: 1 }) });
    await t.store.setMachine("m", daemon.url, null, "m", "Studio Mac");
    await until(() => t.store.ready && !t.store.loading, "bound");
    t.store.requestTimeoutMs = 200;
    daemon.on("POST /tasks", never);
    daemon
      .on("GET /sessions", { body: { sessions: [session("gone"), session("mine"), session("s")] } })
      .on("GET /sessions/gone/history", { status: 404, body: { error: "not found" } })
      .on("GET /sessions/mine/history", { body: answer("mine", [turn("mine", 1, { prompt: "Hello" })], { rev: 1 }) });
    expect(await t.store.submit("Hello")).toBe(false);
    await until(() => t.lines.some((l) => l.startsWith("the message that got no answer")), "the check");
    expect(t.store.delivered).not.toBeNull();
  });

  it("a routine Health answer does not hold back the retry of a failure that comes just after it", async () => {
    const t = await bound();
    t.store.setReachable(true); // routine 30 s poll: nothing to retry
    await daemon.pause();
    await t.store.submit("Hello");
    expect(t.store.errorUnreachable).toBe(true);
    await daemon.resume();
    t.store.setReachable(true); // Health answers the report at once
    await new Promise((r) => setTimeout(r, 200));
    expect(t.store.error).toBe("");
  });
});
