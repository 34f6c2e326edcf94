import { describe, expect, it } from "vitest";
import { AppStore } from "../stores/app-store";
import { APP_KEY } from "../stores/persistence";
import { MemoryHistoryBridge } from "../history/bridge";
import type { SecretStorageInfo } from "../bridge/preview";
import { needs_pairing } from "./addresses";
import { FakeDaemon } from "../conversations/fake-daemon";
import { daemon_json, set_client_hooks, UnauthorizedError } from "../daemon/client";
import { history_key, load_tokens_at_startup, token_account, token_for, TokenStore, unauthorized_at, type SecretBackend } from "./tokens";

function store_with(machines: unknown[], tokens?: TokenStore) {
  const map = new Map([[APP_KEY, JSON.stringify({ version: 7, state: { machines } })]]);
  return new AppStore({ getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) }, () => {}, { tokens });
}

/** A credential store in memory whose calls can be made to fail, recording what it was asked. */
class FakeSecrets implements SecretBackend {
  values = new Map<string, string>();
  failing = new Set<string>();
  calls: string[] = [];
  backend: "keyring" | "file" = "keyring";
  start: SecretStorageInfo | undefined;
  async get(account: string) {
    this.calls.push(`get ${account}`);
    if (this.failing.has(account)) throw new Error("Secret Service: locked");
    return this.values.get(account) ?? null;
  }
  async set(account: string, value: string) {
    this.calls.push(`set ${account}`);
    if (this.failing.has(account)) throw new Error("Secret Service: refused");
    this.values.set(account, value);
    return this.backend;
  }
  async delete(account: string) {
    this.calls.push(`delete ${account}`);
    if (this.failing.has(account)) throw new Error("Secret Service: refused");
    this.values.delete(account);
    return null;
  }
  start_info() {
    return this.start;
  }
  async storage_info() {
    this.calls.push("info");
    return { backend: this.backend, path: this.backend === "file" ? "/home/u/.config/qel/credentials" : null };
  }
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("token store", () => {
  it("loads stored tokens, forgets missing ones and lists failed reads", async () => {
    const secrets = new FakeSecrets();
    secrets.values.set("a.token", "ta");
    secrets.failing.add("c.token");
    const store = new TokenStore(secrets);
    store.cache.set("b.token", "stale");
    expect(await store.load(["a.token", "b.token", "c.token"])).toEqual(["c.token"]);
    expect([store.get("a.token"), store.get("b.token"), store.get("c.token")]).toEqual(["ta", undefined, undefined]);
  });

  it("stores through the credential store, fails when it refuses, and treats an empty token as a delete", async () => {
    const secrets = new FakeSecrets();
    const store = new TokenStore(secrets);
    await store.store("a.token", "t1");
    expect(secrets.values.get("a.token")).toBe("t1");
    await store.store("a.token", "");
    expect([store.get("a.token"), secrets.values.has("a.token")]).toEqual([undefined, false]);
    secrets.failing.add("b.token");
    await expect(store.store("b.token", "t2")).rejects.toThrow("Secret Service: refused");
    expect(store.get("b.token")).toBeUndefined();
    // A refused write over a kept token leaves the one the credential store still holds.
    secrets.failing.delete("b.token");
    await store.store("b.token", "t3");
    secrets.failing.add("b.token");
    await expect(store.store("b.token", "t4")).rejects.toThrow("Secret Service: refused");
    expect([store.get("b.token"), secrets.values.get("b.token")]).toEqual(["t3", "t3"]);
  });

  it("says once per page load that tokens go to the encrypted file", async () => {
    const secrets = new FakeSecrets();
    secrets.backend = "file";
    const lines: string[] = [];
    const store = new TokenStore(secrets, (text, kind) => lines.push(`${kind} ${text}`));
    await store.load(["a.token"]);
    await store.store("a.token", "t");
    expect(lines).toEqual(["info credentials: system keyring unavailable; using encrypted local file at /home/u/.config/qel/credentials"]);
  });

  it.each([
    { name: "nothing to read, the page started with the file", start: "file", accounts: [], asked: false, noted: true },
    { name: "nothing to read, the page started with the keyring", start: "keyring", accounts: [], asked: false, noted: false },
    { name: "nothing to read, no start facts", start: undefined, accounts: [], asked: true, noted: true },
    // A read may have found the keyring gone since the page started.
    { name: "tokens read after a start with the keyring", start: "keyring", accounts: ["a.token"], asked: true, noted: true },
  ] as const)("takes where tokens are kept from the page's start facts until the store is used: $name", async (c) => {
    const secrets = new FakeSecrets();
    secrets.backend = "file";
    const path = "/home/u/.config/qel/credentials";
    secrets.start = c.start && { backend: c.start, path: c.start === "file" ? path : null };
    const lines: string[] = [];
    const store = new TokenStore(secrets, (text) => lines.push(text));
    await store.load(c.accounts);
    expect(secrets.calls.includes("info")).toBe(c.asked);
    expect(lines.length).toBe(c.noted ? 1 : 0);
  });

  it("keeps tokens in memory only without a credential store", async () => {
    const store = new TokenStore(null);
    expect(await store.load(["a.token"])).toEqual([]);
    await store.store("a.token", "t");
    expect(store.get("a.token")).toBe("t");
  });
});

describe("token load at start-up", () => {
  it("marks addresses without a stored token and leaves those whose read failed", async () => {
    const secrets = new FakeSecrets();
    secrets.values.set(token_account("a1"), "ta");
    secrets.failing.add(token_account("c1"));
    const tokens = new TokenStore(secrets);
    const app = store_with(
      [
        { id: "a", name: "A", addresses: [{ id: "a1", url: "http://h:1" }, { id: "a2", url: "http://v:1" }] },
        { id: "c", name: "C", addresses: [{ id: "c1", url: "http://c:1" }] },
      ],
      tokens,
    );
    const lines: string[] = [];
    await load_tokens_at_startup(app, tokens, (text, kind) => lines.push(`${kind} ${text}`));
    expect(app.state.machines.map((m) => m.addresses.map((a) => !!a.needsPairing))).toEqual([[false, true], [false]]);
    expect(lines).toEqual(["error keychain read failed: c1.token"]);
  });

  it("reads an empty stored token as none: its computer needs pairing, while a real token still loads and is sent", async () => {
    const refusing = await new FakeDaemon().on("GET /health", { status: 401, body: { error: "unauthorized" } }).start();
    const open = await new FakeDaemon().on("GET /health", { body: { apiVersion: 1 } }).start();
    const secrets = new FakeSecrets();
    secrets.values.set(token_account("e1"), "");
    secrets.values.set(token_account("r1"), "tr");
    const tokens = new TokenStore(secrets, () => {});
    const app = store_with(
      [
        { id: "e", name: "Emptied", addresses: [{ id: "e1", url: refusing.url }] },
        { id: "r", name: "Real", addresses: [{ id: "r1", url: open.url }] },
      ],
      tokens,
    );
    const lines: string[] = [];
    set_client_hooks({
      token: (base) => token_for(app, base, tokens),
      unauthorized: (base, sent) => unauthorized_at(app, new MemoryHistoryBridge(), base, sent, tokens, (text) => void lines.push(text)),
    });
    try {
      await load_tokens_at_startup(app, tokens, () => {});
      expect(app.state.machines.map((m) => needs_pairing(m))).toEqual([true, false]);
      expect([tokens.get(token_account("e1")), tokens.get(token_account("r1"))]).toEqual([undefined, "tr"]);

      await daemon_json(open.url, "/health");
      expect(open.requests("GET /health").map((r) => r.authorization)).toEqual(["Bearer tr"]);
      // A request to the emptied computer goes without a credential, and its refusal replaced nothing.
      await expect(daemon_json(refusing.url, "/health")).rejects.toBeInstanceOf(UnauthorizedError);
      expect(refusing.requests("GET /health").map((r) => r.authorization)).toEqual([undefined]);
      expect(lines).toEqual([]);
    } finally {
      set_client_hooks({});
      await Promise.all([refusing.close(), open.close()]);
    }
  });

  it("in the browser preview marks every address, since nothing is read", async () => {
    const tokens = new TokenStore(null);
    const app = store_with([{ id: "a", name: "A", addresses: [{ id: "a1", url: "http://h:1" }] }], tokens);
    await load_tokens_at_startup(app, tokens, () => {});
    expect(app.state.machines[0].addresses[0].needsPairing).toBe(true);
  });
});

describe("client hooks", () => {
  it("sends the token of the first address at the base URL that does not need pairing", () => {
    const tokens = new TokenStore(null);
    tokens.cache.set(token_account("a1"), "old");
    tokens.cache.set(token_account("b1"), "good");
    const store = store_with([
      { id: "a", name: "A", addresses: [{ id: "a1", url: "http://h:1/", needsPairing: true }] },
      { id: "b", name: "B", addresses: [{ id: "b1", url: " http://h:1 " }] },
    ]);
    expect(token_for(store, "http://h:1", tokens)).toBe("good");
    expect(token_for(store, "http://other:1", tokens)).toBeUndefined();
  });

  it("marks every address at a refusing base URL and drops those computers' copies", async () => {
    const tokens = new TokenStore(null);
    tokens.cache.set(token_account("a1"), "revoked");
    const store = store_with([
      { id: "a", name: "A", serverId: "srv-a", addresses: [{ id: "a1", url: "http://h:1/" }, { id: "a2", url: "http://v:1" }] },
      { id: "b", name: "B", addresses: [{ id: "b1", url: "http://v:1" }] },
    ]);
    const history = new MemoryHistoryBridge();
    await history.save("srv-a", { id: "s" }, 0, [], false, []);
    await history.save("b", { id: "s" }, 0, [], false, []);
    unauthorized_at(store, history, "http://h:1", "revoked", tokens, () => {});
    await tick();
    expect(store.state.machines.map((m) => m.addresses.map((a) => !!a.needsPairing))).toEqual([[true, false], [false]]);
    expect(await history.list("srv-a")).toEqual([]);
    expect(await history.list("b")).toHaveLength(1);
    expect(history_key(store.state.machines[1])).toBe("b");
  });

  it("lets a refusal of a token that a pairing replaced meanwhile leave the address paired; the new token's refusal marks it", async () => {
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    let arrived = () => {};
    const out = new Promise<void>((resolve) => (arrived = resolve));
    const daemon = await new FakeDaemon()
      .on("GET /slow", async () => {
        arrived();
        await held;
        return { status: 401, body: { error: "unauthorized" } };
      })
      .on("GET /now", { status: 401, body: { error: "unauthorized" } })
      .start();
    const tokens = new TokenStore(new FakeSecrets(), () => {});
    const app = store_with([], tokens);
    const history = new MemoryHistoryBridge();
    const lines: string[] = [];
    set_client_hooks({
      token: (base) => token_for(app, base, tokens),
      unauthorized: (base, sent) => unauthorized_at(app, history, base, sent, tokens, (text) => void lines.push(text)),
    });
    try {
      const pairing = { name: "Lab", origin: daemon.url, serverId: "srv", clientId: "c" };
      const id = await app.completePairing({ ...pairing, token: "old" });
      await history.save("srv", { id: "s" }, 0, [], false, []);
      const refused = daemon_json(daemon.url, "/slow").catch((error: unknown) => error);
      await out;
      await app.completePairing({ ...pairing, id, token: "new" });
      release();
      expect(await refused).toBeInstanceOf(UnauthorizedError);
      await tick();
      expect(needs_pairing(app.state.machines[0])).toBe(false);
      expect(await history.list("srv")).toHaveLength(1);
      expect(lines).toEqual([`${daemon.url} refused a credential that has since been replaced; ignored`]);

      await expect(daemon_json(daemon.url, "/now")).rejects.toBeInstanceOf(UnauthorizedError);
      await tick();
      expect(needs_pairing(app.state.machines[0])).toBe(true);
      expect(await history.list("srv")).toEqual([]);
    } finally {
      set_client_hooks({});
      await daemon.close();
    }
  });

  it("marks a computer only for a refusal of the token it keeps, and says a token was replaced only when another is kept", async () => {
    const URL = "http://h:1";
    const REJECTED = `error Lab: qeld rejected the credential for ${URL}; pairing needed`;
    const REPLACED = `event ${URL} refused a credential that has since been replaced; ignored`;
    const cases: Array<{ what: string; kept: string | null; needsPairing: boolean; sent: string; marked: boolean; copies: number; lines: string[] }> = [
      { what: "the token it keeps", kept: "tok", needsPairing: false, sent: "tok", marked: true, copies: 0, lines: [REJECTED] },
      { what: "a token kept no more: another is kept", kept: "new", needsPairing: false, sent: "old", marked: false, copies: 1, lines: [REPLACED] },
      { what: "a token kept no more: none is kept", kept: null, needsPairing: false, sent: "tok", marked: false, copies: 1, lines: [] },
      // A revocation already acted on: the token stays kept, but none is sent there any more.
      { what: "the token of a computer that already needs pairing", kept: "tok", needsPairing: true, sent: "tok", marked: true, copies: 1, lines: [] },
    ];
    for (const { what, kept, needsPairing, sent, marked, copies, lines: expected } of cases) {
      const tokens = new TokenStore(null);
      if (kept !== null) tokens.cache.set(token_account("a1"), kept);
      const lines: string[] = [];
      const log = (text: string, kind?: string) => void lines.push(`${kind} ${text}`);
      const map = new Map([[APP_KEY, JSON.stringify({ version: 7, state: { machines: [{ id: "a", name: "Lab", serverId: "srv", addresses: [{ id: "a1", url: URL, needsPairing }] }] } })]]);
      const app = new AppStore({ getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) }, log, { tokens });
      const history = new MemoryHistoryBridge();
      await history.save("srv", { id: "s" }, 0, [], false, []);
      unauthorized_at(app, history, URL, sent, tokens, log);
      await tick();
      expect({ marked: app.state.machines[0].addresses[0].needsPairing === true, copies: (await history.list("srv")).length, lines }, what).toEqual({
        marked,
        copies,
        lines: expected,
      });
    }
  });

  it("keeps the copies when no credential was sent (its read from the credential store failed)", async () => {
    const tokens = new TokenStore(null);
    const store = store_with([{ id: "a", name: "A", serverId: "srv-a", addresses: [{ id: "a1", url: "http://h:1" }] }]);
    const history = new MemoryHistoryBridge();
    await history.save("srv-a", { id: "s" }, 0, [], false, []);
    unauthorized_at(store, history, "http://h:1", undefined, tokens, () => {});
    await tick();
    expect(store.state.machines[0].addresses[0].needsPairing).toBe(true);
    expect(await history.list("srv-a")).toHaveLength(1);
  });
});
