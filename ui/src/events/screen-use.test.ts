import { describe, expect, it } from "vitest";
import { apply_screen_use, read_screen_use, screen_use_texts, screen_uses_from_health, type ScreenUse } from "./screen-use";

const agent = (sessionId: string, active = true): ScreenUse => ({ source: "agent", active, since: "", sessionId });
const control = (clientId: string, active = true): ScreenUse => ({ source: "control", active, since: "", clientId });

describe("screen use", () => {
  it("reads only records with a known source and a boolean active", () => {
    expect(read_screen_use({ source: "agent", active: "yes" })).toBeNull();
    expect(read_screen_use({ source: "robot", active: true })).toBeNull();
    expect(read_screen_use([1])).toBeNull();
    expect(read_screen_use({ source: "control", active: true, clientId: "", since: 5 })).toEqual({ source: "control", active: true, since: "" });
  });

  it("keys by client: a second record of one client replaces the first, an inactive one removes it", () => {
    let uses = screen_uses_from_health([control("c1"), agent("s1", false), { bad: true }]);
    expect([...uses.keys()]).toEqual(["control/c1"]);
    uses = apply_screen_use(uses, { ...control("c1"), since: "later" });
    expect(uses.size).toBe(1);
    expect(uses.get("control/c1")?.since).toBe("later");
    uses = apply_screen_use(uses, agent("s1"));
    uses = apply_screen_use(uses, control("c1", false));
    expect([...uses.keys()]).toEqual(["agent/s1"]);
  });

  it.each<[ScreenUse[], string, string]>([
    [[agent("s1")], "Agent is using the screen", "Agent is using the screen · Fix the build"],
    [[control("c1"), agent("s9"), control("c2")], "Agent is using the screen", "Agent is using the screen (+2)"],
    [[control("c1")], "Screen in use", "Another device is controlling this computer"],
    [[control("c1"), control("c2")], "Screen in use", "2 devices are controlling this computer"],
  ])("texts for %j", (uses, text, tooltip) => {
    expect(screen_use_texts(uses, (id) => (id === "s1" ? "Fix the build" : undefined))).toEqual({ text, tooltip });
  });
});
