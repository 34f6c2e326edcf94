import { describe, expect, it } from "vitest";
import { bypass_matches, glob_matches, is_vpn_host, proxy_blocks } from "./proxy";

const S = "tail.example";

describe("bypass entries", () => {
  it.each([
    // entry, host, matches
    ["", "h.tail.example", false],
    ["   ", "h.tail.example", false],
    ["h.tail.example", "h.tail.example", true],
    [" H.Tail.Example ", "h.tail.example", true],
    ["*.tail.example", "h.tail.example", true],
    ["*.tail.example", "tail.example", false],
    ["*tail.example", "tail.example", true],
    ["*", "anything", true],
    ["h*e", "h.tail.example", true],
    ["h*x", "h.tail.example", false],
    ["*.*.example", "h.tail.example", true],
    ["a*a", "a", false],
    // "." and "?" are literal, not regular-expression syntax.
    ["h?tail.example", "hxtail.example", false],
    ["h.tail.exampl*", "hxtail.example", false],
    ["100.64.*", "100.64.1.2", true],
    ["100.64.*", "100x64.1.2", false],
    ["(h|x).tail.example*", "h.tail.example", false],
    ["[a-z].tail.example", "h.tail.example", false],
    ["tail.example", "h.tail.example", true],
    [".tail.example", "h.tail.example", true],
    [".tail.example", "tail.example", true],
    ["ail.example", "h.tail.example", false],
    ["100.64.0.0/10", "100.101.1.2", true],
    ["100.64.0.0/10", "100.128.0.1", false],
    ["100.64.0.0/16", "100.101.1.2", false],
    ["100.101.1.2/32", "100.101.1.2", true],
    ["0.0.0.0/0", "100.101.1.2", true],
    ["100.64.0.0/33", "100.101.1.2", false],
    ["100.64.0.0/10", "h.tail.example", false],
    ["300.64.0.0/10", "100.101.1.2", false],
    // A domain entry never matches an IPv4 host by suffix.
    ["1.2", "100.101.1.2", false],
    [".1.2", "100.101.1.2", false],
    ["100.101.1.2", "100.101.1.2", true],
    [".", "h.tail.example", false],
  ])("%j against %s: %s", (entry, host, matches) => {
    expect(bypass_matches(entry, host)).toBe(matches);
  });

  it("stays fast on patterns that make naive regular expressions backtrack", () => {
    const host = "a".repeat(5000);
    const pattern = "*a".repeat(40) + "*b";
    expect(glob_matches(pattern, host)).toBe(false);
    expect(bypass_matches("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*!", "a".repeat(200))).toBe(false);
    expect(glob_matches("*a*a*a*", host)).toBe(true);
    // As a regular expression, ^a.*ab.*ab…a$ backtracks without end on a run of a's.
    expect(glob_matches("a*" + "ab*".repeat(30) + "a", host)).toBe(false);
  });
});

describe("VPN hosts and the warning", () => {
  it.each([
    ["tail.example", true],
    ["h.tail.example", true],
    ["htail.example", false],
    ["100.64.0.0", true],
    ["100.127.255.255", true],
    ["100.128.0.0", false],
    ["100.63.255.255", false],
    ["100.064.1.1", true],
    ["100.64.1.256", false],
    ["100.64.1", false],
    ["1000.64.1.1", false],
  ])("%s is a VPN host: %s", (host, vpn) => expect(is_vpn_host(host, S)).toBe(vpn));

  const proxy = (bypass: string[], enabled = true) => ({ enabled, bypass });

  it.each([
    ["http://h.tail.example:7777", proxy([`*.${S}`]), false],
    ["http://h.tail.example:7777", proxy([`.${S}`]), false],
    ["http://h.tail.example:7777", proxy([S]), false],
    ["http://h.tail.example.:7777", proxy(["localhost"]), true],
    ["http://100.101.1.2:7777", proxy(["100.64.0.0/10"]), false],
    ["http://100.101.1.2:7777", proxy(["100.64.0.0/16"]), true],
    ["http://100.101.1.2:7777", proxy([], false), false],
    ["http://192.168.1.5:7777", proxy([]), false],
    ["https://lab.example.com", proxy([]), false],
    ["not a url", proxy([]), false],
  ])("%s with %j warns: %s", (origin, p, warns) => {
    expect(proxy_blocks(origin, p, S)).toBe(warns);
  });

  it("never warns without proxy information", () => {
    expect(proxy_blocks("http://100.101.1.2", null, S)).toBe(false);
  });
});
