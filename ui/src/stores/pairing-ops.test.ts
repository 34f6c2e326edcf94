import { describe, expect, it } from "vitest";
import { AppStore, type PairingInput, type PairingServices } from "./app-store";
import { APP_KEY } from "./persistence";
import { MemoryHistoryBridge } from "../history/bridge";
import { token_account, TokenStore, type SecretBackend } from "../pairing/tokens";
import type { RemovalOutcome } from "../pairing/pair";
import type { Machine } from "./app-state";
import { HEALTH_INTERVAL_MS, forget_reachability, health_failed, health_interval } from "../daemon/reachability";

class Secrets implements SecretBackend {
  values = new Map<string, string>();
  refuse = false;
  /** While set, writes wait for it to resolve. */
  gate: Promise<void> | null = null;
  async get(a: string) {
    return this.values.get(a) ?? null;
  }
  async set(a: string, v: string) {
    if (this.gate) await this.gate;
    if (this.refuse) throw new Error("Secret Service: refused");
    this.values.set(a, v);
    return "keyring";
  }
  async delete(a: string) {
    this.values.delete(a);
    return null;
  }
  async storage_info() {
    return { backend: "keyring" as const, path: null };
  }
}

function setup(machines: Machine[] = [], extra: Partial<PairingServices> & { outcomes?: Record<string, RemovalOutcome> } = {}) {
  const storage = new Map([[APP_KEY, JSON.stringify({ version: 7, state: { machines, activeMachineId: machines[0]?.id ?? null } })]]);
  const secrets = new Secrets();
  const tokens = new TokenStore(secrets, () => {});
  const history = new MemoryHistoryBridge();
  const lines: string[] = [];
  const unpaired: string[] = [];
  const app = new AppStore(
    { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    (text, kind = "event") => lines.push(`${kind} ${text}`),
    {
      tokens,
      history,
      unpair: async (url, token) => {
        unpaired.push(`${url} ${token}`);
        return extra.outcomes?.[url] ?? "removed";
      },
      local_control: extra.local_control ?? null,
    },
  );
  return { app, secrets, tokens, history, lines, unpaired };
}

const input = (over: Partial<PairingInput> = {}): PairingInput => ({
  name: " Lab ",
  origin: "http://10.0.0.5:7777",
  serverId: "srv-1",
  clientId: "c1",
  token: "tok-1",
  ...over,
});

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("completePairing", () => {
  it("adds a new computer with one address, stores its token and selects it when none was", async () => {
    const { app, secrets, lines } = setup();
    const id = await app.completePairing(input());
    const m = app.machine(id)!;
    expect(m).toMatchObject({ name: "Lab", serverId: "srv-1", route: id });
    expect(m.addresses).toEqual([{ id, url: "http://10.0.0.5:7777", clientId: "c1", needsPairing: false }]);
    expect(secrets.values.get(token_account(id))).toBe("tok-1");
    expect(app.state.activeMachineId).toBe(id);
    expect(lines).toContain("event Lab: paired with http://10.0.0.5:7777");
  });

  it("appends a new origin of a known server, routes to it and keeps the other addresses and tokens", async () => {
    const { app, secrets } = setup([
      { id: "m", name: "Lab", serverId: "srv-1", addresses: [{ id: "m", url: "http://10.0.0.5:7777", clientId: "c0", label: "Desk" }] },
      { id: "o", name: "Other", addresses: [] },
    ]);
    secrets.values.set("m.token", "old");
    app.selectMachine("o");
    const id = await app.completePairing(input({ origin: "https://lab.ts.net", token: "tok-2" }));
    expect(id).toBe("m");
    const m = app.machine("m")!;
    expect(m.addresses.map((a) => a.url)).toEqual(["http://10.0.0.5:7777", "https://lab.ts.net"]);
    expect(m.route).toBe(m.addresses[1].id);
    expect(m.addresses[1].id).not.toBe("m");
    expect([secrets.values.get("m.token"), secrets.values.get(token_account(m.addresses[1].id))]).toEqual(["old", "tok-2"]);
    expect(app.state.activeMachineId).toBe("o");

    // The same origin again updates that address and keeps its label.
    await app.completePairing(input({ origin: "http://10.0.0.5:7777/", clientId: "c9", token: "tok-3" }));
    const again = app.machine("m")!;
    expect(again.addresses).toHaveLength(2);
    expect(again.addresses[0]).toEqual({ id: "m", url: "http://10.0.0.5:7777/", clientId: "c9", needsPairing: false, label: "Desk" });
    expect(again.route).toBe("m");
  });

  it("replaces every address of a computer paired again with another server", async () => {
    const { app, secrets } = setup([
      { id: "m", name: "Lab", serverId: "srv-old", addresses: [{ id: "m", url: "http://a:1" }, { id: "x", url: "http://b:1" }] },
    ]);
    secrets.values.set("m.token", "old-m");
    secrets.values.set("x.token", "old-x");
    const id = await app.completePairing(input({ id: "m", name: "Renamed" }));
    await tick();
    const m = app.machine(id)!;
    expect([id, m.name, m.serverId]).toEqual(["m", "Lab", "srv-1"]);
    expect(m.addresses.map((a) => [a.id, a.url])).toEqual([["m", "http://10.0.0.5:7777"]]);
    // The new address took the computer's id, so its account now holds the new token.
    expect([...secrets.values]).toEqual([["m.token", "tok-1"]]);
  });

  it("changes nothing when the token cannot be stored", async () => {
    const { app, secrets, tokens } = setup();
    secrets.refuse = true;
    await expect(app.completePairing(input())).rejects.toThrow("Secret Service: refused");
    expect(app.state.machines).toEqual([]);
    expect(app.state.activeMachineId).toBeNull();
    expect([...tokens.cache]).toEqual([]);
  });

  it("keeps changes made to other computers while the token was being stored", async () => {
    const { app, secrets } = setup([{ id: "o", name: "Other", addresses: [] }]);
    let open!: () => void;
    secrets.gate = new Promise((r) => (open = r));
    const pairing = app.completePairing(input());
    app.saveMachine({ id: "o", name: "Renamed" });
    open();
    await pairing;
    expect(app.state.machines.map((m) => m.name)).toEqual(["Renamed", "Lab"]);
  });

  it.each([
    // The first pairing's token is replaced: the daemon is told to forget it.
    { name: "at the same origin", second: "http://10.0.0.5:7777", addresses: ["http://10.0.0.5:7777"], revoked: ["http://10.0.0.5:7777 tok-1"] },
    { name: "at another origin", second: "http://100.64.0.9:7777", addresses: ["http://10.0.0.5:7777", "http://100.64.0.9:7777"], revoked: [] },
  ])("makes one computer of two pairings with the same daemon that run at once, $name", async (c) => {
    const { app, secrets, tokens, unpaired } = setup();
    let open!: () => void;
    secrets.gate = new Promise((r) => (open = r));
    const first = app.completePairing(input());
    const second = app.completePairing(input({ origin: c.second, clientId: "c2", token: "tok-2" }));
    open();
    const ids = await Promise.all([first, second]);
    await tick();
    expect(app.state.machines).toHaveLength(1);
    const m = app.state.machines[0];
    expect(ids).toEqual([m.id, m.id]);
    expect(m.addresses.map((a) => a.url)).toEqual(c.addresses);
    // Every address has its token, and no token is left under an account that no address has.
    const accounts = m.addresses.map((a) => token_account(a.id)).sort();
    expect([...secrets.values.keys()].sort()).toEqual(accounts);
    expect([...tokens.cache.keys()].sort()).toEqual(accounts);
    expect(tokens.get(token_account(m.route!))).toBe("tok-2");
    expect(unpaired).toEqual(c.revoked);
  });

  it.each(["", "not a url", "ftp://lab:21"])("pairing again replaces an address whose url (%j) reaches no daemon, and deletes its token", async (url) => {
    const { app, secrets, tokens, unpaired } = setup([
      {
        id: "m",
        name: "Lab",
        serverId: "srv-1",
        route: "dead",
        addresses: [
          { id: "vpn", url: "http://100.64.0.9:7777", clientId: "c0", label: "VPN" },
          { id: "dead", url, label: "Remote", needsPairing: true },
        ],
      },
    ]);
    for (const [account, token] of [["vpn", "tok-vpn"], ["dead", "tok-dead"]]) {
      secrets.values.set(token_account(account), token);
      tokens.cache.set(token_account(account), token);
    }
    await app.completePairing(input({ id: "m", token: "tok-new" }));
    await tick();
    const m = app.machine("m")!;
    // The address that works stays as it was, with its token.
    expect(m.addresses.map((a) => [a.url, a.label ?? null])).toEqual([
      ["http://100.64.0.9:7777", "VPN"],
      ["http://10.0.0.5:7777", null],
    ]);
    const accounts = m.addresses.map((a) => token_account(a.id)).sort();
    expect([...secrets.values.keys()].sort()).toEqual(accounts);
    expect(tokens.get(token_account("vpn"))).toBe("tok-vpn");
    expect(tokens.get(token_account(m.route!))).toBe("tok-new");
    expect(unpaired).toEqual([]);
  });

  it("revokes each token replaced when two pairings again at one origin of a known computer run at once", async () => {
    const { app, secrets, tokens, unpaired } = setup([
      { id: "m", name: "Lab", serverId: "srv-1", addresses: [{ id: "m", url: "http://10.0.0.5:7777", clientId: "c0" }] },
    ]);
    secrets.values.set(token_account("m"), "tok-0");
    tokens.cache.set(token_account("m"), "tok-0");
    let open!: () => void;
    secrets.gate = new Promise((r) => (open = r));
    const first = app.completePairing(input({ id: "m", clientId: "c1", token: "tok-1" }));
    const second = app.completePairing(input({ id: "m", clientId: "c2", token: "tok-2" }));
    open();
    await Promise.all([first, second]);
    await tick();
    expect([tokens.get(token_account("m")), secrets.values.get(token_account("m"))]).toEqual(["tok-2", "tok-2"]);
    expect(unpaired.sort()).toEqual(["http://10.0.0.5:7777 tok-0", "http://10.0.0.5:7777 tok-1"]);
  });

  it.each([
    { name: "in use", needsPairing: false, revoked: ["http://10.0.0.5:7777 tok-old"] },
    // Its daemon refused the old token already: there is nothing left to forget there.
    { name: "needing pairing", needsPairing: true, revoked: [] },
  ])("pairing again at the origin of an address $name revokes the token it replaces only while it worked", async (c) => {
    const { app, tokens, unpaired, lines } = setup([
      { id: "m", name: "Lab", serverId: "srv-1", addresses: [{ id: "m", url: "http://10.0.0.5:7777", clientId: "c0", needsPairing: c.needsPairing }] },
    ]);
    tokens.cache.set(token_account("m"), "tok-old");
    await app.completePairing(input({ id: "m", clientId: "c1", token: "tok-new" }));
    await tick();
    expect(unpaired).toEqual(c.revoked);
    expect(tokens.get(token_account("m"))).toBe("tok-new");
    expect(lines.includes("event Lab: removed this device's pairing at http://10.0.0.5:7777")).toBe(c.revoked.length > 0);
  });

  it("asks this computer's own daemon to forget the replaced client, never the new one", async () => {
    const calls: string[] = [];
    const local_control = async (method: string, path: string) => void calls.push(`${method} ${path}`);
    for (const [newClient, expected] of [["c1", ["DELETE /clients/c0"]], ["c0", []]] as const) {
      calls.length = 0;
      const { app, tokens } = setup(
        [{ id: "m", name: "This computer", local: true, serverId: "srv-1", addresses: [{ id: "m", url: "http://127.0.0.1:7777", clientId: "c0" }] }],
        { local_control, outcomes: { "http://127.0.0.1:7777": "unsupported" } },
      );
      tokens.cache.set(token_account("m"), "tok-old");
      await app.completePairing(input({ id: "m", origin: "http://127.0.0.1:7777", clientId: newClient, token: "tok-new" }));
      await tick();
      expect(calls).toEqual(expected);
    }
  });

  it("does not bring back a computer removed while its pairing was in flight", async () => {
    const { app, secrets, unpaired } = setup([{ id: "m", name: "Lab", serverId: "srv-1", addresses: [{ id: "m", url: "http://10.0.0.5:7777" }] }]);
    let open!: () => void;
    secrets.gate = new Promise((r) => (open = r));
    const pairing = app.completePairing(input({ id: "m", origin: "https://lab.ts.net", token: "fresh" }));
    await app.deleteMachine("m");
    open();
    await expect(pairing).rejects.toThrow("Lab was removed while it was being paired.");
    await tick();
    expect(app.state.machines).toEqual([]);
    expect([...secrets.values.keys()]).toEqual([]);
    // The daemon is told to forget the token it just issued.
    expect(unpaired).toEqual(["https://lab.ts.net fresh"]);
  });
});

describe("routes and marks", () => {
  const lab = (): Machine => ({
    id: "m",
    name: "Lab",
    serverId: "s",
    addresses: [
      { id: "m", url: "http://10.0.0.5:7777" },
      { id: "v", url: "https://lab.ts.net" },
    ],
  });

  it("selects a route once and logs it", () => {
    const { app, lines } = setup([lab()]);
    app.selectRoute("m", "m");
    app.selectRoute("m", "nope");
    app.selectRoute("m", "v");
    app.selectRoute("m", "v");
    expect(app.machine("m")!.route).toBe("v");
    expect(lines).toEqual(["event Lab: using https://lab.ts.net"]);
  });

  it("marks the route address (or a given one) once", () => {
    const { app, lines } = setup([{ ...lab(), route: "v" }]);
    app.markNeedsPairing("m");
    app.markNeedsPairing("m", "v");
    app.markNeedsPairing("m", "nope");
    expect(app.machine("m")!.addresses.map((a) => !!a.needsPairing)).toEqual([false, true]);
    expect(lines).toEqual(["error Lab: qeld rejected the credential for https://lab.ts.net; pairing needed"]);
  });

  it("moves the local computer to the front and keeps the mark on one computer only", () => {
    const { app } = setup([{ id: "a", name: "A", addresses: [], local: true }, { id: "b", name: "B", addresses: [] }]);
    app.setLocal("b");
    expect(app.state.machines.map((m) => [m.id, m.local ?? false])).toEqual([["b", true], ["a", false]]);
  });
});

describe("removal", () => {
  const lab = (): Machine => ({
    id: "m",
    name: "Lab",
    serverId: "srv-1",
    route: "v",
    addresses: [
      { id: "m", url: "http://10.0.0.5:7777", clientId: "c1" },
      { id: "v", url: "https://lab.ts.net", clientId: "c2" },
      { id: "p", url: "http://old:1", needsPairing: true },
    ],
  });

  it("removes one address: revokes it with the token it had, deletes the token and clears the route", async () => {
    const { app, tokens, secrets, unpaired, lines } = setup([lab()]);
    await tokens.store("v.token", "tv");
    await tokens.store("m.token", "tm");
    const pending = await app.removeAddress("m", "v");
    await tick();
    expect(pending).toEqual([]);
    expect(unpaired).toEqual(["https://lab.ts.net tv"]);
    const m = app.machine("m")!;
    expect(m.addresses.map((a) => a.id)).toEqual(["m", "p"]);
    expect("route" in m).toBe(false);
    expect([...secrets.values.keys()]).toEqual(["m.token"]);
    expect(lines).toContain("event Lab: removed this device's pairing at https://lab.ts.net");
    expect(await app.removeAddress("m", "gone")).toEqual([]);
  });

  it("deletes a computer: pending urls, log lines, tokens, copies, remembered conversation and selection", async () => {
    const other: Machine = { id: "o", name: "Other", addresses: [] };
    const { app, tokens, secrets, history, unpaired, lines } = setup([lab(), other], {
      outcomes: { "http://10.0.0.5:7777": "unsupported", "https://lab.ts.net": "failed" },
    });
    await tokens.store("m.token", "tm");
    await tokens.store("v.token", "tv");
    await tokens.store("p.token", "tp");
    await history.save("srv-1", { id: "s1" }, 0, [], false, []);
    app.rememberSession("m", "s1");
    app.selectMachine("m");
    const pending = await app.deleteMachine("m");
    await tick();
    expect(pending).toEqual(["http://10.0.0.5:7777", "https://lab.ts.net"]);
    // An address that needs pairing takes no part.
    expect(unpaired.sort()).toEqual(["http://10.0.0.5:7777 tm", "https://lab.ts.net tv"]);
    expect(lines).toEqual(
      expect.arrayContaining([
        "error Lab: could not remove this device's pairing at http://10.0.0.5:7777 (qeld too old)",
        "error Lab: could not remove this device's pairing at https://lab.ts.net (unreachable)",
      ]),
    );
    expect([...secrets.values.keys()]).toEqual([]);
    expect(await history.list("srv-1")).toEqual([]);
    expect(app.state.machines.map((m) => m.id)).toEqual(["o"]);
    expect("m" in app.state.savedSessions).toBe(false);
    expect(app.state.activeMachineId).toBe("o");
  });

  it.each([
    { label: "an address removed", remove: (app: AppStore) => app.removeAddress("m", "v"), forgotten: ["https://lab.ts.net"], kept: ["http://10.0.0.5:7777"] },
    { label: "a computer deleted", remove: (app: AppStore) => app.deleteMachine("m"), forgotten: ["http://10.0.0.5:7777", "https://lab.ts.net"], kept: [] },
  ])("with $label, the count of failed Health reads at its addresses goes too", async ({ remove, forgotten, kept }) => {
    const { app } = setup([lab()]);
    const urls = ["http://10.0.0.5:7777", "https://lab.ts.net"];
    for (const url of urls) for (let i = 0; i < 4; i++) health_failed(url);
    await remove(app);
    for (const url of forgotten) expect(health_interval(url, true), url).toBe(HEALTH_INTERVAL_MS);
    for (const url of kept) expect(health_interval(url, true), url).toBe(12_000);
    for (const url of urls) forget_reachability(url);
  });

  it("removing the only address deletes the computer", async () => {
    const { app } = setup([{ id: "m", name: "Lab", addresses: [{ id: "m", url: "http://h:1" }] }]);
    expect(await app.removeAddress("m", "m")).toEqual([]);
    expect(app.state.machines).toEqual([]);
    expect(app.state.activeMachineId).toBeNull();
  });

  it("asks this computer's own daemon to forget the client when DELETE /pair did not work", async () => {
    const calls: string[] = [];
    const local: Machine = { id: "l", name: "This computer", local: true, addresses: [{ id: "l", url: "http://127.0.0.1:7777", clientId: "c/1" }] };
    const { app, tokens } = setup([local], {
      outcomes: { "http://127.0.0.1:7777": "failed" },
      local_control: async (method, path) => void calls.push(`${method} ${path}`),
    });
    await tokens.store("l.token", "t");
    expect(await app.deleteMachine("l")).toEqual([]);
    expect(calls).toEqual(["DELETE /clients/c%2F1"]);
  });
});
