import { afterEach, describe, expect, it } from "vitest";
import { FakeDaemon, answer, make_store, session, turn, until } from "../conversations/fake-daemon";
import { CHECK_TURNS } from "../conversations/unconfirmed";
import type { SyncState } from "../conversations/types";
import type { Machine } from "../stores/app-state";
import { MachineBinding, type BindableStore, type BindingApp } from "./machine-binding";
import { AppStore } from "../stores/app-store";
import { TokenStore, token_account, unauthorized_at } from "../pairing/tokens";

/** A store that records what the binding asks of it. */
class FakeStore implements BindableStore {
  machineId = "";
  ready = false;
  sessionId: string | null = null;
  sync: SyncState = "";
  calls: unknown[][] = [];
  setMachine(...args: unknown[]) {
    this.calls.push(["setMachine", ...args]);
  }
  detach() {
    this.calls.push(["detach"]);
  }
  forgetComputer() {
    this.calls.push(["forgetComputer"]);
  }
  keepComputers(keys: ReadonlySet<string>) {
    this.calls.push(["keepComputers", [...keys]]);
  }
  resync() {
    this.calls.push(["resync"]);
  }
  rename(...args: unknown[]) {
    this.calls.push(["rename", ...args]);
  }
  setReachable(ok: boolean) {
    this.calls.push(["setReachable", ok]);
  }
}

class FakeApp implements BindingApp {
  remembered: [string, string | null][] = [];
  constructor(public state: { machines: Machine[]; savedSessions: Record<string, string | null> }) {}
  rememberSession(machineId: string, sessionId: string | null) {
    this.remembered.push([machineId, sessionId]);
    this.state.savedSessions = { ...this.state.savedSessions, [machineId]: sessionId };
  }
}

const computer = (id: string, extra: Partial<Machine> = {}, needsPairing = false): Machine => ({
  id,
  name: `Computer ${id}`,
  addresses: [{ id: `${id}-a`, url: `http://${id}.test:7777/`, ...(needsPairing ? { needsPairing: true } : {}) }],
  ...extra,
});

function setup(machines: Machine[], savedSessions: Record<string, string | null> = {}) {
  const store = new FakeStore();
  const app = new FakeApp({ machines, savedSessions });
  const lines: string[] = [];
  return { store, app, lines, binding: new MachineBinding(store, app, (t) => lines.push(t)) };
}

describe("the machine binding", () => {
  it.each([
    ["a paired computer is bound with its remembered conversation and server key", computer("a", { serverId: "srv" }), { a: "s1" }, [["setMachine", "a", "http://a.test:7777", "s1", "srv", "Computer a", []]]],
    ["a remembered new chat is passed as none", computer("a"), { a: null }, [["setMachine", "a", "http://a.test:7777", null, "a", "Computer a", []]]],
    ["nothing remembered is passed as absent", computer("a"), {}, [["setMachine", "a", "http://a.test:7777", undefined, "a", "Computer a", []]]],
    ["an id that names an inherited property is not a remembered conversation", computer("toString"), {}, [["setMachine", "toString", "http://toString.test:7777", undefined, "toString", "Computer toString", []]]],
    ["no computer detaches", undefined, {}, [["detach"]]],
    ["a computer that needs pairing detaches", computer("a", {}, true), {}, [["detach"]]],
    ["a computer without an address detaches", computer("a", { addresses: [] }), {}, [["detach"]]],
  ] as const)("%s", (_name, machine, saved, calls) => {
    const { store, binding, lines } = setup(machine ? [machine] : [], { ...saved });
    binding.select(machine);
    expect(store.calls).toEqual(calls);
    expect(lines).toEqual(calls[0][0] === "setMachine" ? [`selected machine: ${machine?.name}`] : []);
  });

  it.each([
    ["the bound computer needs pairing again: its pending save is dropped first", "a", [computer("a", {}, true)], computer("a", {}, true), [["forgetComputer"], ["detach"]]],
    ["another computer that needs pairing is selected: the bound one's save stays", "a", [computer("a"), computer("b", {}, true)], computer("b", {}, true), [["detach"]]],
    ["the bound computer was removed: its pending save is dropped", "gone", [computer("a")], computer("a"), [["forgetComputer"], ["setMachine", "a", "http://a.test:7777", undefined, "a", "Computer a", []]]],
  ] as const)("%s", (_name, bound, machines, selected, calls) => {
    const { store, binding } = setup([...machines]);
    store.machineId = bound;
    binding.select(selected);
    expect(store.calls).toEqual(calls);
  });

  it("a computer is bound with the list it gave last at its address, for when it does not answer", () => {
    const store = new FakeStore();
    const app = new FakeApp({ machines: [computer("a")], savedSessions: {} });
    const last = [{ id: "s1", waiting: true }];
    const binding = new MachineBinding(store, app, () => {}, () => true, (url) => (url === "http://a.test:7777" ? last : undefined));
    binding.select(computer("a"));
    expect(store.calls).toEqual([["setMachine", "a", "http://a.test:7777", undefined, "a", "Computer a", last]]);
  });

  it("the selected computer's Health tells the store whether it answers", () => {
    const { store, binding } = setup([computer("a")]);
    binding.healthFailed();
    binding.healthAnswered();
    expect(store.calls).toEqual([
      ["setReachable", false],
      ["setReachable", true],
    ]);
  });

  it("a new name of the selected computer reaches the store without binding it again", () => {
    const { store, binding } = setup([computer("a")]);
    binding.renamed(computer("a", { name: "Studio" }));
    binding.renamed(undefined);
    expect(store.calls).toEqual([["rename", "a", "Studio"]]);
  });

  it("tells the store which computers are still paired, by id and by server id", () => {
    const { store, binding } = setup([]);
    binding.computersChanged([computer("a", { serverId: "srv" }), computer("b")]);
    expect(store.calls).toEqual([["keepComputers", ["a", "srv", "b"]]]);
  });

  it("window focus resyncs the store", () => {
    const { store, binding } = setup([computer("a")]);
    binding.focused();
    expect(store.calls).toEqual([["resync"]]);
  });

  it("remembers the open conversation only once the store is ready and bound to the selected computer", () => {
    const { store, app, binding } = setup([computer("a"), computer("b")], { a: "old" });
    store.sessionId = "s2";
    store.machineId = "a";
    binding.storeChanged("a");
    store.ready = true;
    store.machineId = "b";
    binding.storeChanged("a");
    binding.storeChanged(null);
    expect(app.remembered).toEqual([]);
    store.machineId = "a";
    binding.storeChanged("a");
    store.sessionId = null;
    binding.storeChanged("a");
    expect(app.remembered).toEqual([
      ["a", "s2"],
      ["a", null],
    ]);
  });
});

describe("the machine binding with the conversation store", () => {
  let daemon: FakeDaemon;
  afterEach(() => daemon.close());

  it("a pending save of the running turn is not written back when the computer needs pairing again", async () => {
    daemon = await new FakeDaemon().start();
    const { store, streams, bridge } = make_store();
    daemon
      .on("GET /health", { body: { apiVersion: 3, features: ["sessionHistory"] } })
      .on("GET /sessions", { body: { sessions: [session("s", { status: "running" })] } })
      .on("GET /sessions/s/history", { body: answer("s", [turn("s", 1), turn("s", 2, { status: "running", eventId: 5 })], { rev: 3 }) });
    const paired: Machine = { id: "m", name: "Mac", addresses: [{ id: "m-a", url: daemon.url }] };
    const app = new FakeApp({ machines: [paired], savedSessions: { m: "s" } });
    const binding = new MachineBinding(store, app, () => {});
    binding.select(paired);
    await until(() => streams.length > 0, "the turn stream");
    await store.writes;
    streams.at(-1)!.send("message", { id: 6, messageId: "r1", message: "partial" });

    // The daemon refused the device: its copies are removed, then the binding detaches.
    await bridge.remove("m", null);
    const revoked: Machine = { ...paired, addresses: [{ ...paired.addresses[0], needsPairing: true }] };
    app.state.machines = [revoked];
    binding.select(revoked);
    await store.writes;
    expect(store.machineId).toBe("");
    expect(await bridge.load("m", "s", null, 20)).toBeNull();
  });

  it.each([
    ["sent without a token keeps the copies, and the pending save is written", false, "partial saved"],
    ["after a token was sent removes the copies, and the pending save does not bring them back", true, "no copy"],
  ])("a 401 %s", async (_what, tokenSent, expected) => {
    daemon = await new FakeDaemon().start();
    const { store, streams, bridge } = make_store();
    daemon
      .on("GET /health", { body: { apiVersion: 3, features: ["sessionHistory"] } })
      .on("GET /sessions", { body: { sessions: [session("s", { status: "running" })] } })
      .on("GET /sessions/s/history", { body: answer("s", [turn("s", 1), turn("s", 2, { status: "running", eventId: 5 })], { rev: 3 }) });
    const tokens = new TokenStore(null);
    if (tokenSent) tokens.cache.set(token_account("m-a"), "secret");
    const app = new AppStore(null);
    app.set({ machines: [{ id: "m", name: "Mac", addresses: [{ id: "m-a", url: daemon.url }] }], activeMachineId: "m", savedSessions: { m: "s" } });
    const binding = new MachineBinding(store, app, () => {});
    binding.select(app.state.machines[0]);
    await until(() => streams.length > 0, "the turn stream");
    await store.writes;
    streams.at(-1)!.send("message", { id: 6, messageId: "r1", message: "partial" });

    unauthorized_at(app, bridge, daemon.url, tokenSent ? "secret" : undefined, tokens, () => {});
    binding.select(app.state.machines[0]);
    await store.writes;
    const copy = await bridge.load("m", "s", null, 20);
    const texts = copy ? copy.turns.flatMap((t) => t.messages.map((m) => m.content)) : [];
    expect(copy === null ? "no copy" : texts.includes("partial") ? "partial saved" : "partial lost").toBe(expected);
  });

  it.each([
    ["removed while another was selected, then paired again: it does not come back", true, ["", false, false]],
    ["only left for another computer: it is said and checked again when that computer is selected back", false, ["Studio Mac did not answer in time. Your message is not confirmed yet.", true, true]],
  ] as const)("a message not confirmed of a computer %s", async (_what, removed, expected) => {
    daemon = await new FakeDaemon().start();
    const other = await new FakeDaemon().start();
    try {
      const { store } = make_store();
      daemon
        .on("GET /health", { body: { apiVersion: 3, features: ["sessionHistory"] } })
        .on("GET /sessions", { body: { sessions: [session("s")] } })
        .on("GET /sessions/s/history", { body: answer("s", [turn("s", 1), turn("s", 2)], { rev: 4 }) })
        .on("POST /tasks", () => new Promise<never>(() => {}));
      other.on("GET /health", { body: { apiVersion: 3, features: [] } }).on("GET /sessions", { body: { sessions: [] } });
      const studio: Machine = { id: "m", name: "Studio Mac", serverId: "srv", addresses: [{ id: "m-a", url: daemon.url }] };
      const office: Machine = { id: "o", name: "Office", addresses: [{ id: "o-a", url: other.url }] };
      const app = new FakeApp({ machines: [studio, office], savedSessions: { m: "s" } });
      const binding = new MachineBinding(store, app, () => {});
      binding.computersChanged(app.state.machines);
      binding.select(studio);
      await until(() => store.ready && !store.loading && store.tasks.length === 2, "the conversation");
      store.unconfirmed.backoff = [20];
      store.requestTimeoutMs = 200;
      expect(await store.submit("Hello")).toBe(false);
      store.requestTimeoutMs = 5_000;
      expect(store.unconfirmedHere).toBe(true);

      binding.select(office);
      await until(() => store.ready && store.machineId === "o", "the other computer");
      if (removed) {
        app.state.machines = [office];
        binding.computersChanged(app.state.machines);
      }
      // Long enough for the message's next check to come due.
      await new Promise((r) => setTimeout(r, 100));
      const checks = () => daemon.requests("GET /sessions/s/history").filter((r) => r.query.limit === String(CHECK_TURNS)).length;
      const before = checks();

      // Paired again, the same daemon (its server id) comes back under a new id.
      const back: Machine = removed ? { ...studio, id: "m2", addresses: [{ id: "m2-a", url: daemon.url }] } : studio;
      if (removed) {
        app.state.machines = [office, back];
        binding.computersChanged(app.state.machines);
      }
      const opened = daemon.requests("GET /sessions/s/history").length;
      binding.select(back);
      await until(() => store.ready && !store.loading && store.machineId === back.id && daemon.requests("GET /sessions/s/history").length > opened, "bound back");
      // A check is asked for as the list arrives, before the conversation is read.
      if (removed) await new Promise((r) => setTimeout(r, 50));
      else await until(() => checks() > before, "checked again");
      expect([store.error, store.unconfirmedHere, checks() > before]).toEqual(expected);
    } finally {
      await other.close();
    }
  });
});
