import { describe, expect, it } from "vitest";
import { APP_LOG_LIMIT, AppLog } from "./app-log";

describe("AppLog", () => {
  it("keeps the newest 2000 lines, ids still counting up", () => {
    const log = new AppLog();
    for (let i = 1; i <= 2001; i++) log.add(`line ${i}`);
    expect(log.state).toHaveLength(APP_LOG_LIMIT);
    expect(log.state[0]).toMatchObject({ id: 2, text: "line 2" });
    expect(log.state[log.state.length - 1]).toMatchObject({ id: 2001, text: "line 2001" });
    log.add("next", "error");
    expect(log.state[0].id).toBe(3);
    expect(log.state[log.state.length - 1]).toMatchObject({ id: 2002, kind: "error" });
  });

  it("gives lines a kind (event by default) and a local time", () => {
    const at = new Date(2024, 0, 2, 13, 4, 5);
    const log = new AppLog(() => at);
    expect(log.add("a")).toEqual({ id: 1, at: at.toLocaleTimeString(), kind: "event", text: "a" });
    expect(log.add("b", "info").kind).toBe("info");
  });

  it("clear empties it but ids keep counting", () => {
    const log = new AppLog();
    log.add("a");
    log.clear();
    expect(log.state).toEqual([]);
    expect(log.add("b").id).toBe(2);
  });
});
