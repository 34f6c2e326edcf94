import { describe, expect, it } from "vitest";
import { AppStore } from "../stores/app-store";
import { APP_KEY } from "../stores/persistence";
import { MemoryHistoryBridge } from "../history/bridge";
import { history_key, token_account, token_for, tokenCache, unauthorized_at } from "./tokens";

function store_with(machines: unknown[]) {
  const map = new Map([[APP_KEY, JSON.stringify({ version: 7, state: { machines } })]]);
  return new AppStore({ getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) });
}

describe("client hooks", () => {
  it("sends the token of the first address at the base URL that does not need pairing", () => {
    tokenCache.clear();
    tokenCache.set(token_account("a1"), "old");
    tokenCache.set(token_account("b1"), "good");
    const store = store_with([
      { id: "a", name: "A", addresses: [{ id: "a1", url: "http://h:1/", needsPairing: true }] },
      { id: "b", name: "B", addresses: [{ id: "b1", url: " http://h:1 " }] },
    ]);
    expect(token_for(store, "http://h:1")).toBe("good");
    expect(token_for(store, "http://other:1")).toBeUndefined();
    tokenCache.clear();
  });

  it("marks every address at a refusing base URL and drops those computers' copies", async () => {
    const store = store_with([
      { id: "a", name: "A", serverId: "srv-a", addresses: [{ id: "a1", url: "http://h:1/" }, { id: "a2", url: "http://v:1" }] },
      { id: "b", name: "B", addresses: [{ id: "b1", url: "http://v:1" }] },
    ]);
    const history = new MemoryHistoryBridge();
    await history.save("srv-a", { id: "s" }, 0, [], false, []);
    await history.save("b", { id: "s" }, 0, [], false, []);
    unauthorized_at(store, history, "http://h:1");
    await Promise.resolve();
    expect(store.state.machines.map((m) => m.addresses.map((a) => !!a.needsPairing))).toEqual([[true, false], [false]]);
    expect(await history.list("srv-a")).toEqual([]);
    expect(await history.list("b")).toHaveLength(1);
    expect(history_key(store.state.machines[1])).toBe("b");
  });
});
