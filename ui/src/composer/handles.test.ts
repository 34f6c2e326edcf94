import { describe, expect, it } from "vitest";
import { handle_problem, mention_text, normalise_handle, suggest_handle, valid_handle } from "./handles";
import { handle_field_line } from "./handle-dialog";

describe("handle rules", () => {
  it.each([
    ["go", ""],
    ["a-", ""],
    ["cafe1x", ""],
    ["order-service", ""],
    ["g".repeat(32), ""],
    ["", "At least 2 characters."],
    ["x", "At least 2 characters."],
    ["g".repeat(33), "At most 32 characters."],
    ["1ab", "Start with a letter."],
    ["-ab", "Start with a letter."],
    ["Go", "Start with a letter."],
    ["gO", "Use lowercase letters, digits and -."],
    ["my_agent", "Use lowercase letters, digits and -."],
    ["cafe", "Only 0–9 and a–f reads as a conversation ID; add another letter."],
    ["ab", "Only 0–9 and a–f reads as a conversation ID; add another letter."],
    ["all", "@all is reserved."],
    ["qeld", "@qeld is reserved."],
    ["system", "@system is reserved."],
  ])("%j → %j", (handle, problem) => {
    expect(handle_problem(handle)).toBe(problem);
    expect(valid_handle(handle)).toBe(problem === "");
  });

  it.each([
    ["Order Service", "order-service"],
    ["@@Bob", "bob"],
    ["a  _ b", "a-b"],
    ["tab\there", "tab-here"],
    ["Ünïcode!", "ncode"],
    ["x".repeat(40), "x".repeat(32)],
    ["mid@dle", "middle"],
  ])("typing %j leaves %j", (typed, normalised) => {
    expect(normalise_handle(typed)).toBe(normalised);
  });
});

describe("suggested handles", () => {
  it.each([
    ["Fix the login page — urgent!", [], "fix-the-login"],
    ["Résumé draft", [], "re-sume-draft"],
    ["1234 %%% 99", [], "agent"],
    ["", [], "agent"],
    ["Cafe", [], "cafe-agent"],
    ["Help", [], "help"],
    ["All", [], "all-agent"],
    ["42 bugs to fix", [], "bugs-to-fix"],
    ["Fix the login", ["fix-the-login"], "fix-the-login-2"],
    ["Fix the login", ["fix-the-login", "fix-the-login-2"], "fix-the-login-3"],
    ["1234", ["agent"], "agent-2"],
    ["Internationalisation localisation globalisation", [], "internationalisation-localis"],
  ])("%j with %j taken suggests %j", (title, taken, suggestion) => {
    expect(suggest_handle(title, taken)).toBe(suggestion);
  });

  it("gives none when every numbered form is taken", () => {
    const taken = ["agent", ...Array.from({ length: 98 }, (_, i) => `agent-${i + 2}`)];
    expect(suggest_handle("???", taken)).toBeNull();
  });

  it("mentions by handle, else by the short id", () => {
    expect(mention_text({ id: "abcdef123456", handle: "ops" })).toBe("@ops");
    expect(mention_text({ id: "abcdef123456" })).toBe("@abcdef");
  });
});

describe("the line under the handle field", () => {
  it.each([
    ["", "", { text: "At least 2 characters.", danger: true }],
    ["a", "", { text: "At least 2 characters.", danger: true }],
    ["cafe", "taken", { text: "Only 0–9 and a–f reads as a conversation ID; add another letter.", danger: true }],
    ["ops", "qeld said no", { text: "qeld said no", danger: true }],
    ["ops", "", { text: "Lowercase letters, digits and -. Unique on each computer.", danger: false }],
  ])("%j with the error %j", (value, error, line) => expect(handle_field_line(value, error)).toEqual(line));
});
