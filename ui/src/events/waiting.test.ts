import { describe, expect, it } from "vitest";
import { other_computers, waiting_list } from "./waiting";
import type { Machine } from "../stores/app-state";

describe("waiting_list", () => {
  it("keeps waiting, unarchived conversations of every source, oldest first", () => {
    const list = waiting_list([
      {
        machineId: "a",
        sessions: [
          { id: "1", waiting: true, updatedAt: "2026-01-01T10:00:00Z" },
          { id: "2", waiting: false, updatedAt: "2026-01-01T08:00:00Z" },
          { id: "3", waiting: true, archived: true, updatedAt: "2026-01-01T07:00:00Z" },
        ],
      },
      {
        machineId: "b",
        sessions: [
          { id: "4", waiting: true, updatedAt: "2026-01-01T09:00:00Z" },
          { id: "5", waiting: true },
        ],
      },
    ]);
    expect(list.map((e) => `${e.machineId}/${e.session.id}`)).toEqual(["b/5", "b/4", "a/1"]);
  });

  it("follows only paired computers other than the selected one", () => {
    const machine = (id: string, extra: Partial<Machine> = {}): Machine =>
      ({ id, name: id, addresses: [{ id: `${id}-a`, url: `http://${id}:1`, needsPairing: false }], route: `${id}-a`, ...extra }) as unknown as Machine;
    const machines = [machine("sel"), machine("ok"), machine("pair", { addresses: [{ id: "p", url: "http://p:1", needsPairing: true }], route: "p" } as Partial<Machine>)];
    expect(other_computers(machines, "sel").map((m) => m.id)).toEqual(["ok"]);
  });
});
