import { describe, expect, it } from "vitest";
import { check_device_name, default_device_name, LINK_ERRORS, parse_pairing_link } from "./link";

const GOOD = "https://lab.example:8443/pair#v=1&serverId=srv-1&invite=inv-1";

describe("parse_pairing_link", () => {
  it("parses a link whatever the order of its parameters", () => {
    expect(parse_pairing_link(`  https://lab.example:8443/pair#serverId=srv%201&invite=a%2Bb&v=1 \n`)).toEqual({
      origin: "https://lab.example:8443",
      invite: "a+b",
      serverId: "srv 1",
      insecure: false,
    });
    expect(parse_pairing_link("http://10.0.0.5:7777/pair#v=1&serverId=s&invite=i").insecure).toBe(true);
  });

  // Each row breaks the rules from that row on; the first applicable message wins, so a row that
  // also breaks a later rule proves the order.
  it.each([
    ["", LINK_ERRORS.empty],
    ["   \t", LINK_ERRORS.empty],
    ["lab.example/pair#v=1", LINK_ERRORS.notUrl],
    ["https://", LINK_ERRORS.notUrl],
    ["ftp://lab.example/pair#v=1&serverId=s&invite=i", LINK_ERRORS.scheme],
    ["qel://lab/pair?x=1", LINK_ERRORS.scheme],
    ["https://me:pw@lab.example/other?x#v=2", LINK_ERRORS.credentials],
    ["https://me@lab.example/pair#v=1&serverId=s&invite=i", LINK_ERRORS.credentials],
    ["https://lab.example/pair/#v=1&serverId=s&invite=i", LINK_ERRORS.path],
    ["https://lab.example/?x=1#v=1", LINK_ERRORS.path],
    ["https://lab.example/Pair#v=1&serverId=s&invite=i", LINK_ERRORS.path],
    ["https://lab.example/pair?x=1#v=1&v=1", LINK_ERRORS.query],
    ["https://lab.example/pair?#v=1&serverId=s&invite=i", LINK_ERRORS.query],
    ["https://lab.example/pair#v=2&invite=a&invite=b", LINK_ERRORS.malformed],
    ["https://lab.example/pair#v=1&v=1&serverId=s&invite=i", LINK_ERRORS.malformed],
    ["https://lab.example/pair#serverId=a&serverId=b", LINK_ERRORS.malformed],
    ["https://lab.example/pair#v=2&serverId=s", LINK_ERRORS.version],
    ["https://lab.example/pair#v=&serverId=s&invite=i", LINK_ERRORS.version],
    ["https://lab.example/pair#serverId=s&invite=i", LINK_ERRORS.incomplete],
    ["https://lab.example/pair#v=1&serverId=s&invite=", LINK_ERRORS.incomplete],
    ["https://lab.example/pair#v=1&invite=i", LINK_ERRORS.incomplete],
    ["https://lab.example/pair", LINK_ERRORS.incomplete],
  ])("%j fails with its message", (text, message) => {
    expect(() => parse_pairing_link(text)).toThrow(message);
  });

  it("has the exact texts", () => {
    expect(Object.values(LINK_ERRORS)).toEqual([
      "Paste the pairing link printed by qeld link.",
      "This is not a valid link. Copy the full link printed by qeld link.",
      "Pairing links start with http:// or https://.",
      "Pairing links cannot contain a user name or password.",
      "This is not a qeld pairing link: the address must end in /pair.",
      "Pairing links have no query string. Copy the link exactly as printed.",
      "The pairing link is malformed. Run qeld link again.",
      "This pairing link needs a newer Qel. Update the app.",
      "The pairing link is incomplete. Copy the whole link, including the part after #.",
    ]);
    expect(() => parse_pairing_link(GOOD)).not.toThrow();
  });
});

describe("check_device_name", () => {
  it.each([
    ["Qel on Linux", ""],
    ["  ", "Enter a name for this device."],
    ["a".repeat(128), ""],
    ["a".repeat(129), "The device name is too long."],
    // 64 two-byte characters are 128 bytes; 65 are 130 bytes though only 65 characters.
    ["é".repeat(64), ""],
    ["é".repeat(65), "The device name is too long."],
    ["😀".repeat(32), ""],
    ["😀".repeat(32) + "a", "The device name is too long."],
    // Only the trimmed name counts.
    ["  " + "a".repeat(128) + "  ", ""],
    ["tab\there", "The device name contains invalid characters."],
    ["del\u007f", "The device name contains invalid characters."],
    ["c1\u009f", "The device name contains invalid characters."],
    ["nbsp\u00a0ok", ""],
  ])("%j gives %j", (name, problem) => {
    expect(check_device_name(name)).toBe(problem);
  });
});

describe("default_device_name", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15", "Qel on Mac"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120", "Qel on Windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "Qel on Linux"],
    ["Mozilla/5.0 (X11; FreeBSD amd64)", "Qel on desktop"],
  ])("%s", (ua, name) => expect(default_device_name(ua)).toBe(name));
});
