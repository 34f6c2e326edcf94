import { describe, expect, it } from "vitest";
import { AppStore } from "./app-store";
import { APP_KEY, type KeyValueStorage } from "./persistence";
import { MemoryHistoryBridge } from "../history/bridge";
import { history_key, load_tokens_at_startup, token_account, token_for, TokenStore, unauthorized_at, type SecretBackend } from "../pairing/tokens";
import { needs_pairing } from "../pairing/addresses";
import { revoke_pairing } from "../pairing/revoke";
import { wanted } from "../events/notifications";

// Stored state that an older or foreign build, or a hand edit, left in a form this build does not
// write: each field of a computer and its addresses is checked where the state is read.

const ORIGIN = "http://192.168.1.20:7777";

function storage(entries: Record<string, unknown>): KeyValueStorage & { map: Map<string, string> } {
  const map = new Map(Object.entries(entries).map(([k, v]) => [k, typeof v === "string" ? v : JSON.stringify(v)]));
  return { map, getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) };
}

function logger() {
  const lines: string[] = [];
  return { lines, log: (text: string, kind = "event") => void lines.push(`${kind} ${text}`) };
}

const with_machine = (machine: Record<string, unknown>) =>
  storage({ [APP_KEY]: { version: 7, state: { machines: [machine], activeMachineId: "m" } } });

class Secrets implements SecretBackend {
  values = new Map<string, string>();
  async get(a: string) {
    return this.values.get(a) ?? null;
  }
  async set(a: string, v: string) {
    this.values.set(a, v);
  }
  async delete(a: string) {
    this.values.delete(a);
  }
  async storage_info() {
    return { backend: "keyring" as const, path: null };
  }
}

describe("stored fields of the wrong type", () => {
  // Each damaged value reads as the field's default: an optional field is taken off.
  it.each([
    { where: "address", field: "needsPairing", value: "yes", cleaned: undefined },
    { where: "address", field: "needsPairing", value: 1, cleaned: undefined },
    { where: "address", field: "needsPairing", value: null, cleaned: undefined },
    { where: "address", field: "needsPairing", value: true, cleaned: true },
    { where: "address", field: "needsPairing", value: false, cleaned: false },
    { where: "address", field: "clientId", value: 42, cleaned: undefined },
    { where: "address", field: "clientId", value: "c1", cleaned: "c1" },
    { where: "address", field: "label", value: ["Office"], cleaned: undefined },
    { where: "address", field: "label", value: "Office", cleaned: "Office" },
    { where: "address", field: "url", value: 7777, cleaned: "" },
    { where: "machine", field: "route", value: 0, cleaned: undefined },
    { where: "machine", field: "route", value: "m", cleaned: "m" },
    { where: "machine", field: "serverId", value: { id: "s" }, cleaned: undefined },
    { where: "machine", field: "serverId", value: "srv", cleaned: "srv" },
    { where: "machine", field: "local", value: false, cleaned: undefined },
    { where: "machine", field: "local", value: "true", cleaned: undefined },
    { where: "machine", field: "local", value: true, cleaned: true },
    { where: "machine", field: "liveQuality", value: "medium", cleaned: undefined },
    { where: "machine", field: "liveQuality", value: "low", cleaned: "low" },
    { where: "machine", field: "liveWebSocket", value: 1, cleaned: undefined },
    { where: "machine", field: "liveWebSocket", value: true, cleaned: true },
    { where: "machine", field: "name", value: 5, cleaned: "192.168.1.20" },
    { where: "machine", field: "name", value: null, cleaned: "192.168.1.20" },
    { where: "machine", field: "name", value: "", cleaned: "" },
  ])("$where field $field = $value reads as $cleaned", ({ where, field, value, cleaned }) => {
    const address: Record<string, unknown> = { id: "m", url: ORIGIN };
    const machine: Record<string, unknown> = { id: "m", name: "Lab", addresses: [address], keep: "x" };
    (where === "address" ? address : machine)[field] = value;
    const { lines, log } = logger();
    const app = new AppStore(with_machine(machine), log);
    const read = app.state.machines[0];
    const target: Record<string, unknown> = where === "address" ? read.addresses[0] : read;
    if (cleaned === undefined) expect(target).not.toHaveProperty(field);
    else expect(target[field]).toEqual(cleaned);
    // Nothing else is lost, and a damaged value is named in the log.
    expect(read.keep).toBe("x");
    const path = where === "address" ? `machines[0].addresses[0].${field}` : `machines[0].${field}`;
    const named = lines.some((l) => l.startsWith("error ") && l.includes(` ${path} `));
    expect(named).toBe(cleaned !== value);
  });

  it("an address stored with needsPairing \"yes\" is no longer stuck: flagged when no token is stored, marked by a 401", async () => {
    const machine = { id: "m", name: "Lab", addresses: [{ id: "m", url: ORIGIN, needsPairing: "yes" }] };

    // No token stored: the start-up token load flags it, and the needs-pairing view shows.
    const empty = new TokenStore(new Secrets(), () => {});
    const first = new AppStore(with_machine(machine), () => {}, { tokens: empty });
    await load_tokens_at_startup(first, empty, () => {});
    expect(first.state.machines[0].addresses[0].needsPairing).toBe(true);
    expect(needs_pairing(first.state.machines[0])).toBe(true);

    // A token stored: it is sent, and a 401 marks the address.
    const secrets = new Secrets();
    secrets.values.set(token_account("m"), "tok");
    const held = new TokenStore(secrets, () => {});
    const { lines, log } = logger();
    const second = new AppStore(with_machine(machine), log, { tokens: held });
    await load_tokens_at_startup(second, held, () => {});
    expect(needs_pairing(second.state.machines[0])).toBe(false);
    expect(token_for(second, ORIGIN, held)).toBe("tok");
    unauthorized_at(second, new MemoryHistoryBridge(), ORIGIN, "tok", held, () => {});
    expect(second.state.machines[0].addresses[0].needsPairing).toBe(true);
    expect(lines).toContain(`error Lab: qeld rejected the credential for ${ORIGIN}; pairing needed`);
  });

  it("every reader takes only needsPairing true as needing pairing", async () => {
    // A value that slipped past the reader (set through `set`) is treated the same everywhere.
    const tokens = new TokenStore(null, () => {});
    tokens.cache.set(token_account("m"), "tok");
    const app = new AppStore(null, () => {}, { tokens });
    app.set({ machines: [{ id: "m", name: "Lab", addresses: [{ id: "m", url: ORIGIN, needsPairing: 1 as unknown as boolean }] }] });
    const machine = app.state.machines[0];
    expect(needs_pairing(machine)).toBe(false);
    expect(token_for(app, ORIGIN, tokens)).toBe("tok");
    const unpaired: string[] = [];
    await revoke_pairing(machine, machine.addresses, {
      tokens,
      unpair: async (url) => (unpaired.push(url), "removed"),
      local_control: null,
      log: () => {},
    });
    expect(unpaired).toEqual([ORIGIN]);
    app.markNeedsPairing("m");
    expect(app.state.machines[0].addresses[0].needsPairing).toBe(true);
  });
});

describe("stored addresses that reach no daemon", () => {
  // Nothing can be asked at such an address: it waits for a pairing instead of an answer.
  it.each([
    { url: "", needsPairing: undefined, pairing: true, logged: true },
    { url: "   ", needsPairing: false, pairing: true, logged: true },
    { url: "not a url", needsPairing: undefined, pairing: true, logged: true },
    { url: "ftp://lab:21", needsPairing: undefined, pairing: true, logged: true },
    { url: 7777, needsPairing: true, pairing: true, logged: true },
    // Already waiting for a pairing: nothing changes, so nothing is said at every start.
    { url: "", needsPairing: true, pairing: true, logged: false },
    { url: ORIGIN, needsPairing: undefined, pairing: false, logged: false },
    { url: `${ORIGIN}/`, needsPairing: false, pairing: false, logged: false },
    { url: "https://lab.example.net", needsPairing: undefined, pairing: false, logged: false },
  ])("url $url (needsPairing $needsPairing) needs pairing: $pairing", ({ url, needsPairing, pairing, logged }) => {
    const address: Record<string, unknown> = { id: "m", url };
    if (needsPairing !== undefined) address.needsPairing = needsPairing;
    const { lines, log } = logger();
    const app = new AppStore(with_machine({ id: "m", name: "Lab", addresses: [address] }), log);
    expect(needs_pairing(app.state.machines[0])).toBe(pairing);
    const line = "error stored app state: machines[0].addresses[0].url is not a daemon's address; pairing needed";
    expect(lines.includes(line)).toBe(logged);
  });

  it("of several, only the damaged one needs pairing and the others stay in use", () => {
    const app = new AppStore(
      with_machine({ id: "m", name: "Lab", route: "m", addresses: [{ id: "m", url: "" }, { id: "vpn", url: "http://lab.tail0a1b2c.ts.net:7777" }] }),
    );
    const [broken, vpn] = app.state.machines[0].addresses;
    expect([broken.needsPairing, vpn.needsPairing]).toEqual([true, undefined]);
  });
});

describe("stored records that repeat an id", () => {
  it("keep the later computer and address under new ids, the address waiting for a pairing, and write them so", () => {
    const { lines, log } = logger();
    const store = storage({
      [APP_KEY]: {
        version: 7,
        state: {
          machines: [
            { id: "a", name: "First", addresses: [{ id: "a", url: "http://first:1" }] },
            { id: "a", name: "Second", addresses: [{ id: "s", url: "http://second:1" }] },
            { id: "b", name: "Third", addresses: [{ id: "b", url: "http://third:1" }, { id: "s", url: "http://third-lan:1" }] },
          ],
          activeMachineId: "a",
        },
      },
    });
    const app = new AppStore(store, log);
    const [first, second, third] = app.state.machines;
    expect(app.state.machines.map((m) => [m.name, m.addresses.map((a) => [a.url, a.needsPairing === true])])).toEqual([
      ["First", [["http://first:1", false]]],
      // Its own address keeps its id, and so its token.
      ["Second", [["http://second:1", false]]],
      // One token is kept under an address id: which of the two it belongs to cannot be told.
      ["Third", [["http://third:1", false], ["http://third-lan:1", true]]],
    ]);
    expect([first.id, second.addresses[0].id, third.id, third.addresses[0].id]).toEqual(["a", "s", "b", "b"]);
    const ids = [first.id, second.id, third.id];
    const addressIds = app.state.machines.flatMap((m) => m.addresses.map((a) => a.id));
    expect([new Set(ids).size, new Set(addressIds).size]).toEqual([3, 4]);
    expect(app.state.activeMachineId).toBe("a");
    expect(lines).toEqual([
      "error stored app state: machines[1] repeats the id of an earlier one; kept under a new id",
      "error stored app state: machines[2].addresses[1] repeats the id of an earlier one; kept under a new id, pairing needed",
    ]);
    // Written at once: the next start finds the same ids and says nothing.
    const again = logger();
    const next = new AppStore(store, again.log);
    expect(next.state.machines).toEqual(app.state.machines);
    expect(again.lines).toEqual([]);
  });

  // The same record written twice is one computer; one that names another daemon is a computer of its own.
  it.each([
    {
      case: "the same daemon",
      second: { serverId: "srv-1", url: "http://first:1" },
      kept: [["First", "srv-1", true]],
      line: "error stored app state: machines[1] repeats the id of an earlier one; left out",
    },
    {
      case: "another daemon",
      second: { serverId: "srv-2", url: "http://second:1" },
      kept: [["First", "srv-1", true], ["First", "srv-2", false]],
      line: "error stored app state: machines[1] repeats the id of an earlier one; kept under a new id",
    },
  ])("a computer repeating an earlier one's id and naming $case: $line", async ({ second, kept, line }) => {
    const { lines, log } = logger();
    const history = new MemoryHistoryBridge();
    const record = { id: "a", name: "First", serverId: "srv-1", local: true, addresses: [{ id: "a", url: "http://first:1" }] };
    const app = new AppStore(
      storage({
        [APP_KEY]: {
          version: 7,
          state: { machines: [record, { ...record, serverId: second.serverId, addresses: [{ id: "b", url: second.url }] }], activeMachineId: "a" },
        },
      }),
      log,
      { history, tokens: new TokenStore(new Secrets(), () => {}), unpair: async () => "removed" },
    );
    expect(app.state.machines.map((m) => [m.name, m.serverId, m.local === true])).toEqual(kept);
    expect(lines.filter((l) => l.includes("repeats"))).toEqual([line]);
    // Removing whatever is kept besides the first leaves the first one's offline copies alone.
    const removed: unknown[] = [];
    history.remove = async (key: string, id: string | null) => void removed.push([key, id]);
    const first_key = history_key(app.state.machines[0]);
    for (const other of app.state.machines.slice(1)) await app.deleteMachine(other.id);
    expect(removed.some((r) => (r as unknown[])[0] === first_key)).toBe(false);
    expect(app.state.machines.map((m) => m.id)).toEqual(["a"]);
  });

  it("so each daemon gets only its own token", async () => {
    const secrets = new Secrets();
    secrets.values.set(token_account("a"), "first-token");
    const tokens = new TokenStore(secrets, () => {});
    const app = new AppStore(
      storage({
        [APP_KEY]: {
          version: 7,
          state: {
            machines: [
              { id: "a", name: "First", addresses: [{ id: "a", url: "http://first:1" }] },
              { id: "b", name: "Other", addresses: [{ id: "a", url: "http://other:1" }] },
            ],
          },
        },
      }),
      () => {},
      { tokens },
    );
    await load_tokens_at_startup(app, tokens, () => {});
    expect(token_for(app, "http://first:1", tokens)).toBe("first-token");
    expect(token_for(app, "http://other:1", tokens)).toBeUndefined();
    expect(needs_pairing(app.state.machines[1])).toBe(true);
  });
});

describe("ids that are names of object methods", () => {
  const machine = { id: "toString", name: "Odd", serverId: "constructor", addresses: [{ id: "toString", url: ORIGIN }] };

  it("find no remembered conversation, no fold, no notification choice until one is set", () => {
    const app = new AppStore(storage({ [APP_KEY]: { version: 7, state: { machines: [machine], activeMachineId: "toString" } } }));
    expect(app.savedSession("toString")).toBeUndefined();
    expect(app.savedSession("constructor")).toBeUndefined();
    app.rememberSession("toString", null);
    expect(app.savedSession("toString")).toBeNull();
    expect(app.state.savedSessions).toEqual({ toString: null });
    expect(wanted({ kind: "done", machineId: "toString" } as never, app.state.notify)).toBe(true);
  });

  it("leave an address label alone when none is given for it, and keep turn choices apart", () => {
    const app = new AppStore(storage({ [APP_KEY]: { version: 7, state: { machines: [{ ...machine, addresses: [{ id: "toString", url: ORIGIN, label: "Desk" }] }] } } }));
    app.saveMachine({ id: "toString", name: "Renamed", labels: {} });
    expect(app.state.machines[0]).toMatchObject({ name: "Renamed", addresses: [{ id: "toString", url: ORIGIN, label: "Desk" }] });
    app.clearTurnPrefs("constructor");
    expect(app.state.turnPrefs).toEqual({});
    app.setTurnPrefs("valueOf", { runner: "codex" });
    expect(app.state.turnPrefs).toEqual({ valueOf: { runner: "codex" } });
  });
});

describe("computers brought from an older form without a text name", () => {
  it.each([
    { from: "the legacy keys", name: undefined, shown: "192.168.1.20" },
    { from: "the legacy keys", name: 5, shown: "192.168.1.20" },
    { from: "the legacy keys", name: "Lab", shown: "Lab" },
    { from: "version 6", name: undefined, shown: "192.168.1.20" },
    { from: "version 6", name: 5, shown: "192.168.1.20" },
    { from: "version 6", name: "Lab", shown: "Lab" },
    // A name the user cleared stays as they left it.
    { from: "version 6", name: "", shown: "" },
  ])("from $from, name $name is listed as $shown", ({ from, name, shown }) => {
    const old: Record<string, unknown> = { id: "m", qeldUrl: ORIGIN };
    if (name !== undefined) old.name = name;
    const app = new AppStore(
      from === "version 6"
        ? storage({ [APP_KEY]: { version: 6, state: { machines: [old], activeMachineId: "m" } } })
        : storage({ "qel.machines": [old] }),
    );
    expect(app.state.machines.map((m) => m.name)).toEqual([shown]);
  });
});

describe("legacy keys", () => {
  it("leave out legacy computers without a usable id and select the first usable one", () => {
    const { lines, log } = logger();
    const app = new AppStore(
      storage({
        "qel.machines": [{ name: "No id", qeldUrl: ORIGIN }, { id: "", name: "Empty" }, { id: 7, name: "Number" }, "junk", { id: "b", name: "B", qeldUrl: "http://b:1", clientId: 9 }],
        "qel.activeMachineId": "undefined",
        "qel.activeSessionByMachine": { b: "s1", x: 5, toString: null },
      }),
      log,
    );
    expect(app.state.machines).toEqual([{ id: "b", name: "B", addresses: [{ id: "b", url: "http://b:1", needsPairing: true }] }]);
    expect(app.state.activeMachineId).toBe("b");
    expect(app.state.savedSessions).toEqual({ b: "s1", toString: null });
    for (const i of [0, 1, 2, 3]) expect(lines).toContain(`error stored app state: qel.machines[${i}] has no id; left out`);
  });

  it("say nothing of the legacy list once qel.app holds the computers", () => {
    const { lines, log } = logger();
    const app = new AppStore(
      storage({ "qel.machines": [{ name: "No id" }], [APP_KEY]: { version: 7, state: { machines: [] } } }),
      log,
    );
    expect(app.state.machines).toEqual([]);
    expect(lines).toEqual([]);
  });
});
