import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryHistoryBridge, NativeHistoryBridge, create_history_bridge, type TurnBundle } from "./bridge";

const bundle = (id: string, seq: number | undefined, rev = 0, cursor?: string): TurnBundle => ({
  task: { id, ...(seq === undefined ? {} : { seq }), rev },
  messages: [{ id, content: id }],
  activities: [],
  questions: [],
  ...(cursor === undefined ? {} : { cursor }),
});

afterEach(() => vi.unstubAllGlobals());

describe("MemoryHistoryBridge", () => {
  it("pages turns by seq below `before`, newest `limit`, with the lowest turn's seq and cursor", async () => {
    const h = new MemoryHistoryBridge();
    const session = { id: "s", title: "T", messages: [{ id: "1" }, { id: "2" }] };
    await h.save("m", session, 4, [bundle("c", 3), bundle("a", 1, 0, "cur-1"), bundle("b", 2), bundle("d", 4)], false, []);
    const newest = await h.load("m", "s", null, 2);
    expect(newest).toMatchObject({ session: { id: "s", title: "T" }, syncRev: 4, oldest: 1, cursor: "cur-1" });
    expect(newest!.session).not.toHaveProperty("messages");
    expect(newest!.turns.map((t) => t.task.id)).toEqual(["c", "d"]);
    expect(newest!.turns[0]).not.toHaveProperty("cursor");
    const older = await h.load("m", "s", 3, 20);
    expect(older!.turns.map((t) => t.task.id)).toEqual(["a", "b"]);
    expect(await h.load("m", "other", null, 20)).toBeNull();
  });

  it("keeps a stored turn of a higher rev, and the old cursor when the new bundle has none", async () => {
    const h = new MemoryHistoryBridge();
    await h.save("m", { id: "s" }, 1, [bundle("a", 1, 5, "c0"), bundle("b", 2, 1, "c1")], false, []);
    await h.save("m", { id: "s" }, 2, [{ ...bundle("a", 1, 3), messages: [{ id: "stale" }] }, { ...bundle("b", 2, 2), messages: [{ id: "new" }] }], false, []);
    const page = await h.load("m", "s", null, 20);
    expect(page!.turns.map((t) => t.messages)).toEqual([[{ id: "a", content: "a" }], [{ id: "new" }]]);
    expect(page!.cursor).toBe("c0");
    await h.save("m", { id: "s" }, 3, [bundle("z", 9)], true, []);
    expect((await h.load("m", "s", null, 20))!.turns.map((t) => t.task.id)).toEqual(["z"]);
  });

  it("stores deep copies", async () => {
    const h = new MemoryHistoryBridge();
    const b = bundle("a", 1);
    await h.save("m", { id: "s" }, 0, [b], false, []);
    b.messages.push({ id: "later" });
    const page = await h.load("m", "s", null, 20);
    page!.turns[0].messages.push({ id: "mutated" });
    expect((await h.load("m", "s", null, 20))!.turns[0].messages).toEqual([{ id: "a", content: "a" }]);
  });

  it("lists, removes, prunes and clears per machine", async () => {
    const h = new MemoryHistoryBridge();
    for (const [machine, id] of [["m", "1"], ["m", "2"], ["m", "3"], ["n", "1"]]) await h.save(machine, { id }, 0, [], false, []);
    expect((await h.list("m")).map((s) => s.id)).toEqual(["1", "2", "3"]);
    await h.prune("m", ["1", "3"]);
    expect((await h.list("m")).map((s) => s.id)).toEqual(["1", "3"]);
    await h.remove("m", "1");
    expect((await h.list("m")).map((s) => s.id)).toEqual(["3"]);
    await h.remove("m", null);
    expect(await h.list("m")).toEqual([]);
    expect(await h.list("n")).toHaveLength(1);
    expect(await h.size()).toBe(JSON.stringify([[{ id: "1" }, []]]).length);
    await h.clear();
    expect(await h.size()).toBe(2);
  });
});

describe("NativeHistoryBridge", () => {
  it("encodes saves and decodes pages for the history commands", async () => {
    const calls: { cmd: string; args: unknown }[] = [];
    vi.stubGlobal("window", {
      __QEL__: {
        transformCallback: () => 0,
        invoke: async (cmd: string, args: unknown) => {
          calls.push({ cmd, args });
          if (cmd === "history_load")
            return { session: '{"id":"s"}', syncRev: 3, oldest: 1, cursor: "c", turns: [{ seq: 1, data: '{"task":{"id":"a"}}' }] };
          return null;
        },
      },
    });
    const h = create_history_bridge();
    expect(h).toBeInstanceOf(NativeHistoryBridge);
    await h.save("m", { id: "s", messages: [{ id: "m" }] }, 7, [bundle("a", undefined, 2, "cur")], true, ["s"]);
    expect(calls[0]).toEqual({
      cmd: "history_save",
      args: {
        machine: "m",
        replace: true,
        keep: ["s"],
        conversation: { id: "s", session: '{"id":"s"}', syncRev: 7 },
        turns: [{ id: "a", seq: 0, rev: 2, cursor: "cur", data: '{"task":{"id":"a","rev":2},"messages":[{"id":"a","content":"a"}],"activities":[],"questions":[]}' }],
      },
    });
    expect(await h.load("m", "s", null, 20)).toEqual({ session: { id: "s" }, syncRev: 3, oldest: 1, cursor: "c", turns: [{ task: { id: "a" } }] });
    await h.remove("m", null);
    expect(calls.at(-1)).toEqual({ cmd: "history_remove", args: { machine: "m", id: null } });
  });

  it("is not used in the browser preview", () => {
    vi.stubGlobal("window", {});
    expect(create_history_bridge()).toBeInstanceOf(MemoryHistoryBridge);
  });
});
