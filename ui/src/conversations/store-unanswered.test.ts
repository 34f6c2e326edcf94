import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeDaemon, answer, make_store, session, turn, until } from "./fake-daemon";
import { set_unreachable_reporter } from "../daemon/reachability";
import { loopback, reply, type Loopback } from "../daemon/loopback";

let daemon: FakeDaemon;
const never = () => new Promise<never>(() => {});

beforeEach(async () => {
  daemon = await new FakeDaemon().start();
  daemon.on("GET /health", { body: { apiVersion: 3, features: ["sessionHistory"] } });
});
afterEach(() => daemon.close());

describe("a send from a new chat whose answer never came", () => {
  it("does not take a conversation another device started meanwhile for its own", async () => {
    const t = make_store();
    const { store } = t;
    daemon
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s/history", { body: answer("s", [turn("s", 1)], { rev: 1 }) });
    await store.setMachine("m", daemon.url, null, "m", "Studio Mac");
    await until(() => store.ready && !store.loading, "bound");
    store.requestTimeoutMs = 200;
    // The POST never reached a runner here: the daemon started nothing for it. Another device
    // started a conversation of its own on the same computer meanwhile.
    // The POST has its short time-out from when it was sent; the check's reads after it get an
    // ordinary one, so that a loaded machine's slower answers are not taken for silence.
    daemon.on("POST /tasks", () => {
      store.requestTimeoutMs = 10_000;
      return never();
    });
    daemon
      .on("GET /sessions", { body: { sessions: [session("other", { title: "Plan the trip" }), session("s")] } })
      .on("GET /sessions/other/history", { body: answer("other", [turn("other", 1)], { rev: 1 }) });
    expect(await store.submit("Hello")).toBe(false);
    await until(() => daemon.requests("GET /sessions/other/history").length > 0, "the check");
    await new Promise((r) => setTimeout(r, 50));
    // Sound: the other device's conversation is not ours; our message is not counted delivered
    // (its draft would be cleared) and that conversation is not opened in place of the new chat.
    expect(store.delivered).toBeNull();
    expect(store.sessionId).toBeNull();
    expect(store.unconfirmedHere).toBe(true);
  });
});

describe("a request whose answer stops halfway", () => {
  let server: Loopback | null = null;
  afterEach(async () => {
    set_unreachable_reporter(null);
    await server?.close();
    server = null;
  });

  it("asks the computer's Health at once, as one that got no answer at all", async () => {
    const reported: string[] = [];
    set_unreachable_reporter((url) => reported.push(url));
    // Headers, part of the list, then the computer freezes.
    server = await loopback((held) => {
      if (held.path !== "/sessions") return reply(held, 200, { apiVersion: 3, features: [] });
      held.res.writeHead(200, { "Content-Type": "application/json" });
      held.res.write('{"sessions":[');
    });
    const { store } = make_store();
    store.requestTimeoutMs = 200;
    await store.setMachine("m", server.url, undefined, "m", "Studio Mac");
    expect(store.error).toBe("Studio Mac is not reachable.");
    expect(reported).toContain(server.url);
  });
});

describe("a computer without offline copies that comes back", () => {
  it("reads the open conversation again, as one with copies does", async () => {
    daemon.on("GET /health", { body: { apiVersion: 3, features: [] } });
    daemon
      .on("GET /sessions", { body: { sessions: [session("s")] } })
      .on("GET /sessions/s", { body: answer("s", [turn("s", 1)], { rev: 1 }) });
    const { store } = make_store();
    await store.setMachine("m", daemon.url, "s", "m", "Studio Mac");
    await until(() => store.tasks.length === 1 && !store.loading && store.recovering === null, "opened");
    expect(store.history).toBe(false);
    const before = daemon.requests("GET /sessions/s").length;
    store.setReachable(false);
    expect(store.canSend).toBe(false);
    store.setReachable(true);
    await until(() => daemon.requests("GET /sessions/s").length > before, "the conversation read again");
  });
});
