import { describe, expect, it } from "vitest";
import { pair, unpair } from "./pair";
import { parse_pairing_link } from "./link";

const link = parse_pairing_link("http://10.0.0.5:7777/pair#v=1&serverId=srv-1&invite=inv-1");
const OK = { token: "t", clientId: "c", serverId: "srv-1", computerName: "  mini  " };

/** A fetch that answers one status and body, recording what it was sent. */
function answering(status: number, body: unknown) {
  const sent: { url: string; init: RequestInit }[] = [];
  const fetcher = (async (url: string, init: RequestInit) => {
    sent.push({ url, init });
    const text = typeof body === "string" ? body : JSON.stringify(body);
    return new Response(text === "" ? null : text, { status });
  }) as unknown as typeof fetch;
  return { fetcher, sent };
}

describe("pair", () => {
  it("posts the invite and the trimmed device name without a credential", async () => {
    const { fetcher, sent } = answering(200, OK);
    expect(await pair(link, "  Qel on Linux ", fetcher)).toEqual({ token: "t", clientId: "c", serverId: "srv-1", computerName: "mini" });
    expect(sent[0].url).toBe("http://10.0.0.5:7777/pair");
    const init = sent[0].init;
    expect([init.method, init.redirect, init.cache]).toEqual(["POST", "error", "no-store"]);
    expect(JSON.parse(String(init.body))).toEqual({ invite: "inv-1", name: "Qel on Linux" });
    expect(new Headers(init.headers).get("Authorization")).toBeNull();
    expect(new Headers(init.headers).get("Content-Type")).toBe("application/json");
  });

  it("cuts the computer name to 128 characters and leaves out a blank one", async () => {
    const long = "é".repeat(200);
    expect((await pair(link, "d", answering(200, { ...OK, computerName: long }).fetcher)).computerName).toBe("é".repeat(128));
    expect("computerName" in (await pair(link, "d", answering(200, { ...OK, computerName: "  " }).fetcher))).toBe(false);
    expect("computerName" in (await pair(link, "d", answering(200, { ...OK, computerName: 5 }).fetcher))).toBe(false);
  });

  const INVALID = "This pairing link is invalid, expired or already used. Run qeld link on that computer again.";
  it.each([
    [401, {}, INVALID],
    [410, { error: "gone", code: "pairing_closed" }, INVALID],
    [200, { ...OK, code: "pairing_closed" }, INVALID],
    [400, { error: "name is too long" }, "qeld rejected the pairing request: name is too long."],
    [400, "not json", "qeld rejected the pairing request: invalid request."],
    [503, { error: "disk full" }, "The computer could not save the pairing. Ask its administrator to check qeld's storage, then try again."],
    [404, {}, "This qeld does not support pairing. Update qeld on the computer."],
    [405, {}, "This qeld does not support pairing. Update qeld on the computer."],
    [500, { error: "boom" }, "Pairing failed: boom"],
    [418, "", "Pairing failed: HTTP 418"],
    [200, { ...OK, token: "" }, "Invalid pairing response from qeld."],
    [200, { ...OK, clientId: 1 }, "Invalid pairing response from qeld."],
    [200, { token: "t", clientId: "c" }, "Invalid pairing response from qeld."],
    [200, "[]", "Invalid pairing response from qeld."],
    [200, { ...OK, serverId: "srv-2" }, "The computer answered with a different server ID than the link. Check the address and run qeld link again."],
  ])("status %i with %j fails with its text", async (status, body, message) => {
    await expect(pair(link, "Qel", answering(status, body).fetcher)).rejects.toThrow(message);
  });

  it("refuses a bad device name before sending anything", async () => {
    const { fetcher, sent } = answering(200, OK);
    await expect(pair(link, "  ", fetcher)).rejects.toThrow("Enter a name for this device.");
    expect(sent).toEqual([]);
  });

  it("names the origin when the daemon cannot be reached", async () => {
    const fetcher = (async () => {
      throw new TypeError("Failed to fetch");
    }) as unknown as typeof fetch;
    await expect(pair(link, "Qel", fetcher)).rejects.toThrow(
      "Could not reach http://10.0.0.5:7777. Check the network or VPN and that the computer is awake. (Failed to fetch)",
    );
  });
});

describe("unpair", () => {
  it.each([
    [200, "removed"],
    [204, "removed"],
    [401, "removed"],
    [404, "removed"],
    [405, "unsupported"],
    [500, "failed"],
    [403, "failed"],
  ])("status %i gives %s", async (status, outcome) => {
    const { fetcher, sent } = answering(status, "");
    expect(await unpair("http://h:1/", "tok", fetcher)).toBe(outcome);
    expect(sent[0].url).toBe("http://h:1/pair");
    expect([sent[0].init.method, sent[0].init.redirect, sent[0].init.cache]).toEqual(["DELETE", "error", "no-store"]);
    expect(new Headers(sent[0].init.headers).get("Authorization")).toBe("Bearer tok");
  });

  it("gives up after its time limit", async () => {
    const hanging = ((_url: string, init: RequestInit) =>
      new Promise((_, reject) => init.signal!.addEventListener("abort", () => reject(init.signal!.reason)))) as unknown as typeof fetch;
    expect(await unpair("http://h:1", "tok", hanging, 50)).toBe("failed");
  });
});
