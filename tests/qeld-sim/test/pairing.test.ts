import { after, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { start_sim, type Sim } from "../src/server.ts";

let sim: Sim;
const control = async (path: string, method: string, body?: unknown) =>
  (await fetch(`${sim.url}/__sim/${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) })).json();

const post_pair = (body: unknown, origin = sim.url) =>
  fetch(`${origin}/pair`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });

/** The invite and server id of a link, read the way the app reads them. */
function link_parts(link: string) {
  const url = new URL(link);
  const params = new URLSearchParams(url.hash.slice(1));
  return { origin: url.origin, path: url.pathname, search: url.search, v: params.get("v"), invite: params.get("invite")!, serverId: params.get("serverId")! };
}

before(async () => {
  sim = await start_sim({ token: "tok", serverId: "srv-test" });
});
after(() => sim.close());
beforeEach(() => sim.state.reset());

describe("pairing", () => {
  it("trades a one-use invite for a token that the daemon then accepts", async () => {
    const { link } = await control("link", "POST");
    const parts = link_parts(link);
    assert.deepEqual([parts.origin, parts.path, parts.search, parts.v, parts.serverId], [sim.url, "/pair", "", "1", "srv-test"]);

    const res = await post_pair({ invite: parts.invite, name: "  Qel on Linux " });
    assert.equal(res.status, 200);
    const answer = await res.json();
    assert.equal(answer.serverId, "srv-test");
    assert.equal(answer.computerName, "qeld-sim");
    assert.match(answer.clientId, /^c-/);
    const health = await fetch(`${sim.url}/health`, { headers: { Authorization: `Bearer ${answer.token}` } });
    assert.equal(health.status, 200);
    const clients = await control("clients", "GET");
    assert.deepEqual(clients.map((c: { name: string; clientId: string }) => [c.name, c.clientId]), [["Qel on Linux", answer.clientId]]);

    const again = await post_pair({ invite: parts.invite, name: "Qel on Linux" });
    assert.equal(again.status, 410);
    assert.equal((await again.json()).code, "pairing_closed");
  });

  it("refuses bad requests, unknown invites, a failing store and an old daemon", async () => {
    const { invite } = await control("link", "POST");
    const cases: [string, () => Promise<unknown>, unknown, number, string][] = [
      ["no invite", async () => {}, { name: "x" }, 400, "bad_request"],
      ["name not text", async () => {}, { invite, name: 5 }, 400, "bad_request"],
      ["name of 129 bytes", async () => {}, { invite, name: "é".repeat(64) + "x" }, 400, "bad_request"],
      ["control character", async () => {}, { invite, name: "a\u0085b" }, 400, "bad_request"],
      ["malformed invite", async () => {}, { invite: "not-hex!", name: "x" }, 400, "bad_request"],
      ["unknown invite", async () => {}, { invite: "0".repeat(24), name: "x" }, 401, "pairing_closed"],
      ["storage fails", () => control("config", "PUT", { pairingStorageFails: true }), { invite, name: "x" }, 503, "storage_failed"],
      ["pairing unsupported", () => control("config", "PUT", { pairing: false }), { invite, name: "x" }, 404, "not_found"],
    ];
    for (const [what, setup, body, status, code] of cases) {
      await setup();
      const res = await post_pair(body);
      assert.equal(res.status, status, what);
      assert.equal((await res.json()).code, code, what);
    }
    assert.deepEqual(await control("clients", "GET"), []);
  });

  it("forgets a device on DELETE /pair with its token", async () => {
    const { invite } = await control("link", "POST");
    const { token } = await (await post_pair({ invite, name: "Qel" })).json();
    const auth = { Authorization: `Bearer ${token}` };
    assert.equal((await fetch(`${sim.url}/pair`, { method: "DELETE", headers: auth })).status, 200);
    assert.deepEqual(await control("clients", "GET"), []);
    assert.equal((await fetch(`${sim.url}/health`, { headers: auth })).status, 401);
    // Already forgotten: the token is unknown now.
    assert.equal((await fetch(`${sim.url}/pair`, { method: "DELETE", headers: auth })).status, 401);
  });

  it("answers on a second origin with the same state and names it in links", async () => {
    const { url } = await control("listen", "POST");
    assert.notEqual(url, sim.url);
    const { link } = await control("link", "POST", { url: url + "/" });
    const parts = link_parts(link);
    assert.equal(parts.origin, url);
    const res = await post_pair({ invite: parts.invite, name: "Qel" }, url);
    const { token, serverId } = await res.json();
    assert.equal(serverId, "srv-test");
    const health = await fetch(`${sim.url}/health`, { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(health.status, 200, "a token paired at one origin works at the other");
    const log = await control("requests?path=/pair", "GET");
    assert.equal(log[0].host, new URL(url).host);
    await control("reset", "POST");
    await assert.rejects(fetch(`${url}/health`), "reset closes the extra origin");
  });
});
