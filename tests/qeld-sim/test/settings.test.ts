import { after, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { start_sim, type Sim } from "../src/server.ts";

let sim: Sim;
const auth = (token = "tok") => ({ Authorization: `Bearer ${token}`, "Content-Type": "application/json" });
const call = async (path: string, method = "GET", body?: unknown, token?: string) => {
  const res = await fetch(`${sim.url}${path}`, { method, headers: auth(token), body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
};
const control = async (path: string, method: string, body?: unknown) =>
  (await fetch(`${sim.url}/__sim/${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) })).json();

before(async () => {
  sim = await start_sim({ token: "tok", serverId: "srv-test" });
});
after(() => sim.close());
beforeEach(() => sim.state.reset());

describe("agent settings", () => {
  it("saves a whole record at its revision, refuses a stale one, and Health's runners follow", async () => {
    const first = (await call("/settings")).body;
    assert.equal(first.settings.rev, 1);
    assert.deepEqual(first.agents.claude.agentModels, ["sonnet", "opus", "haiku"]);
    assert.deepEqual(first.installed.map((a: { name: string }) => a.name), ["claude", "codex", "gemini"]);

    const settings = structuredClone(first.settings);
    settings.defaultAgent = "codex";
    settings.agents.codex.models = ["gpt-5", " my-model "];
    settings.agents.codex.defaultModel = "my-model";
    const saved = await call("/settings", "PUT", settings);
    assert.equal(saved.status, 200);
    assert.equal(saved.body.settings.rev, 2);
    assert.deepEqual(saved.body.settings.agents.codex.models, ["gpt-5", "my-model"]);

    const health = (await call("/health")).body;
    const codex = health.runners.find((r: { name: string }) => r.name === "codex");
    assert.deepEqual([health.runner, codex.default, codex.models, codex.defaultModel], ["codex", true, ["gpt-5", "my-model"], "my-model"]);
    assert.equal(sim.state.events.at(-1)?.event, "settings");

    // Switching Codex off in the configuration takes it out of Health's offer.
    const config = (await call("/config")).body;
    await call("/config", "PUT", { rev: config.rev, changes: { runners: ["claude"] } });
    const after = (await call("/health")).body;
    assert.deepEqual(after.runners.map((r: { available: boolean }) => r.available), [true, false]);
    assert.deepEqual(after.agents.map((a: { state: string }) => a.state), ["ready", "disabled", "missing"]);

    const stale = await call("/settings", "PUT", settings);
    assert.deepEqual([stale.status, stale.body.code], [409, "settings_changed"]);
    const bad = await call("/settings", "PUT", { ...saved.body.settings, agents: { codex: { ...settings.agents.codex, permissions: "maybe" } } });
    assert.deepEqual([bad.status, bad.body.code], [400, "bad_request"]);
  });
});

describe("local control", () => {
  it("lists paired devices, revokes one (its token stops working) and withdraws shown invitations", async () => {
    const pair = async (name: string) => {
      const { invite } = await control("link", "POST");
      return (await fetch(`${sim.url}/pair`, { method: "POST", body: JSON.stringify({ invite, name }) })).json();
    };
    const phone = await pair("Phone");
    await pair("Laptop");
    const revoked = await call(`/clients/${encodeURIComponent(phone.clientId)}/revoke`, "POST");
    assert.equal(revoked.status, 200);
    assert.equal((await call("/health", "GET", undefined, phone.token)).status, 401);
    const { clients } = (await call("/clients")).body;
    assert.deepEqual(
      clients.map((c: { name: string; revokedAt?: string | null }) => [c.name, !!c.revokedAt]),
      [["Laptop", false], ["Phone", true]],
    );
    assert.equal((await call("/clients/nobody/revoke", "POST")).status, 404);

    const { invite } = await control("link", "POST");
    assert.equal((await call("/invitations", "DELETE")).status, 200);
    const late = await fetch(`${sim.url}/pair`, { method: "POST", body: JSON.stringify({ invite, name: "Late" }) });
    assert.equal(late.status, 410);
  });

  it("asks for permissions as scripted and applies waiting ones on a restart", async () => {
    assert.equal((await call("/permissions/accessibility", "POST")).status, 200);
    const state = (name: string, list: { name: string; state: string }[]) => list.find((p) => p.name === name)?.state;
    assert.equal(state("accessibility", (await call("/permissions")).body.permissions), "restart");
    await control("local", "PUT", { askResult: "fail" });
    assert.equal((await call("/permissions/files", "POST")).status, 500);
    assert.equal((await call("/permissions/nothing", "POST")).status, 404);
    const after = await control("local", "PUT", { restarted: true });
    assert.equal(state("accessibility", after.permissions), "granted");
    assert.deepEqual(after.asked, ["accessibility", "files"]);
  });
});
