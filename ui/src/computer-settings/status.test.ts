import { describe, expect, it } from "vitest";
import type { Health } from "../daemon/health";
import { check_state, computer_status, connection_security, sorted_checks } from "./status";
import { operation_text, may_change, current_operation, type MaintenanceOp } from "./maintenance";
import { restart_banner_text } from "./restart-banner";
import { version_detail } from "./daemon-section";
import { test_readout } from "./connection-tab";
import { agents_summary, computer_issues, permissions_summary, remote_permissions } from "./issues";

const health = (checks: Health["checks"]): Health => ({ apiVersion: 3, version: "1", features: [], checks });

describe("computer status", () => {
  it.each([
    ["pairing wins over everything", { needsPairing: true, healthFailed: true, health: null }, "Needs pairing", "warning"],
    ["failed Health", { needsPairing: false, healthFailed: true, health: health({}) }, "Offline", "off"],
    ["no Health yet", { needsPairing: false, healthFailed: false, health: null }, "Checking…", "off"],
    ["all fine or unknown", { needsPairing: false, healthFailed: false, health: health({ a: { ok: true }, b: { ok: false, unknown: true } }) }, "Online", "ok"],
    ["one missing", { needsPairing: false, healthFailed: false, health: health({ a: { ok: false }, b: { ok: false, unknown: true } }) }, "1 issue", "warning"],
    ["a check without ok counts as missing", { needsPairing: false, healthFailed: false, health: health({ a: { detail: "x" } as never, b: { ok: false } }) }, "2 issues", "warning"],
  ])("%s", (_name, input, text, dot) => expect(computer_status(input)).toEqual({ text, dot }));

  it("reads a check as ok, unknown or missing", () => {
    expect([check_state(undefined), check_state({ ok: true }), check_state({ ok: true, unknown: true }), check_state({ ok: false })]).toEqual(["unknown", "ok", "unknown", "missing"]);
  });

  it("sorts known checks by their order and names them, others after in their given order", () => {
    const checks = sorted_checks(health({ zeta: { ok: true }, display: { ok: true }, alpha: { ok: false }, codex: { ok: true }, screenRecording: { ok: false } }));
    expect(checks.map((c) => c.label)).toEqual(["Codex CLI", "Screen Recording permission", "Display", "zeta", "alpha"]);
  });
});

describe("connection security", () => {
  it.each([
    ["https://mac.example.com:7777", "encrypted (HTTPS)"],
    ["http://mac.tail1234.ts.net:7777", "encrypted by Tailscale"],
    ["http://MAC.TAIL1234.TS.NET.:7777", "encrypted by Tailscale"],
    ["http://100.64.0.1:7777", "encrypted by Tailscale"],
    ["http://100.127.255.254", "encrypted by Tailscale"],
    ["http://100.128.0.1", "not encrypted"],
    ["http://100.63.255.255", "not encrypted"],
    // Only the whole last labels count: a look-alike domain is not the VPN's.
    ["http://evil-ts.net", "not encrypted"],
    ["http://192.168.1.20:7777", "not encrypted"],
    ["not a url", null],
  ])("%s", (url, label) => expect(connection_security(url)).toBe(label));
});

const op = (fields: Partial<MaintenanceOp>): MaintenanceOp => ({ id: "op", action: "upgrade", state: "running", ...fields });

describe("operation text", () => {
  it.each([
    [op({ step: "preparing" }), "Preparing…"],
    [op({ step: "checking" }), "Checking…"],
    [op({ step: "swapping" }), "Installing…"],
    [op({ step: "restarting" }), "Restarting…"],
    [op({ step: "rolling back" }), "Going back…"],
    [op({ step: "dancing" }), "Working…"],
    [op({ step: "constructor" }), "Working…"],
    [op({ step: "toString" }), "Working…"],
    [op({ state: "done", version: "1.2.0" }), "Updated to 1.2.0"],
    [op({ state: "done" }), "Updated"],
    [op({ action: "restart", state: "done", version: "1.2.0" }), "Restarted"],
    [op({ state: "rolled-back", error: "did not start" }), "Went back to the previous version: did not start"],
    [op({ action: "restart", state: "rolled-back", error: "bad config" }), "Went back to the previous settings: bad config"],
    [op({ state: "failed", error: "signature mismatch" }), "signature mismatch"],
    [op({ state: "failed" }), "Failed"],
  ])("%j", (o, text) => expect(operation_text(o)).toBe(text));
});

describe("restart banner", () => {
  const config = (pendingRestart: boolean) => ({ pendingRestart });
  it.each([
    ["nothing pending, no operation", { config: config(false), op: null, tasks: 0 }, null],
    ["pending, idle", { config: config(true), op: null, tasks: 0 }, "Restart qeld on Mac to apply"],
    ["pending with turns", { config: config(true), op: null, tasks: 1 }, "Restart qeld on Mac to apply · 1 task running"],
    ["pending with turns", { config: config(true), op: null, tasks: 3 }, "Restart qeld on Mac to apply · 3 tasks running"],
    ["running operation", { config: config(true), op: op({ action: "restart", step: "restarting" }), tasks: 0 }, "Restarting…"],
    ["finished, nothing waits", { config: config(false), op: op({ state: "done", version: "2" }), tasks: 0 }, "Updated to 2"],
    ["finished, still pending", { config: config(true), op: op({ state: "rolled-back", error: "x" }), tasks: 0 }, "Restart qeld on Mac to apply"],
  ])("%s", (_name, m, text) => expect(restart_banner_text("Mac", m)).toBe(text));
});

describe("configuration keys and operations", () => {
  it("changes a key only when known, editable and not pinned on the computer", () => {
    expect(may_change(undefined, "workdir")).toBe(false);
    expect(may_change({ editable: ["workdir"] }, "workdir")).toBe(true);
    expect(may_change({ editable: ["workdir"], overridden: ["workdir"] }, "workdir")).toBe(false);
    expect(may_change({ editable: ["runners"] }, "workdir")).toBe(false);
  });

  it("shows the operation followed here unless the daemon reports a later one", () => {
    const own = op({ id: "a", startedAt: "2026-01-01T10:00:00Z" });
    expect(current_operation(own, op({ id: "a", state: "done" }))).toBe(own);
    expect(current_operation(own, op({ id: "b", startedAt: "2026-01-01T09:00:00Z" }))).toBe(own);
    expect(current_operation(own, op({ id: "b", startedAt: "2026-01-01T11:00:00Z" }))?.id).toBe("b");
    expect(current_operation(null, null)).toBeNull();
  });
});

describe("computer issues and permissions", () => {
  const h = (checks: Health["checks"], agents: unknown = []): Health => ({ ...health(checks), agents });

  it("names missing checks in the record's order, linking permissions and agents", () => {
    const issues = computer_issues(
      h({ display: { ok: false }, codex: { ok: false, detail: "not installed" }, actuation: { ok: false }, accessibility: { ok: false }, gemini: { ok: false }, ok: { ok: true }, maybe: { ok: false, unknown: true } }, [{ name: "gemini", label: "Gemini CLI" }]),
    );
    expect(issues.map((i) => [i.label, i.detail ?? "", i.link?.text ?? ""])).toEqual([
      ["Display", "", ""],
      ["Codex", "not installed", "See agents"],
      ["Desktop actuation", "", ""],
      ["Accessibility", "", "See permissions"],
      ["Gemini CLI", "", "See agents"],
    ]);
  });

  it("names a check called like an object method by its own name", () => {
    const issues = computer_issues(h({ constructor: { ok: false }, toString: { ok: false } }));
    expect(issues.map((i) => i.label)).toEqual(["constructor", "toString"]);
  });

  it.each([
    ["not a Mac", {}, null],
    ["not needed there", { screenRecording: { ok: true, detail: "not needed on Linux" } }, null],
    ["all allowed", { screenRecording: { ok: true }, accessibility: { ok: true }, localNetwork: { ok: true }, files: { ok: true } }, "All 4 allowed"],
    ["some missing or unknown", { screenRecording: { ok: false }, accessibility: { ok: true } }, "1 of 4 allowed"],
  ])("permissions of a remote computer: %s", (_name, checks, summary) => {
    const rows = remote_permissions(h(checks as Health["checks"]));
    expect(rows === null ? null : permissions_summary(rows)).toBe(summary);
  });

  it("counts ready agents among those Health lists", () => {
    expect(agents_summary(h({}, []))).toBe("–");
    expect(agents_summary(h({}, [{ name: "a", enabled: true, state: "ready" }, { name: "b", enabled: false, state: "ready" }, { name: "c", enabled: true, state: "missing" }]))).toBe("1 of 3 ready");
  });
});

describe("version row and connection test readout", () => {
  const release = { current: "1.0", latest: "1.1", newer: true, canUpgrade: true };
  it.each([
    ["before the answer", { op: null, tasks: 0 }, undefined, "", "Checking for updates…"],
    ["read failed", { op: null, tasks: 0 }, undefined, "HTTP 500", "Couldn't check for updates: HTTP 500"],
    ["newer", { op: null, tasks: 2 }, release, "", "1.1 available · 2 tasks running"],
    ["newer, not here", { op: null, tasks: 0 }, { ...release, canUpgrade: false, reason: "installed by Homebrew" }, "", "1.1 available · installed by Homebrew"],
    ["newer, not here, no reason", { op: null, tasks: 0 }, { ...release, canUpgrade: false }, "", "1.1 available"],
    ["newer, not named", { op: null, tasks: 0 }, { newer: true, canUpgrade: true }, "", "A newer version available"],
    ["newer, not named, not here", { op: null, tasks: 0 }, { newer: true, canUpgrade: false, reason: "read-only" }, "", "A newer version available · read-only"],
    ["current", { op: null, tasks: 0 }, { ...release, newer: false }, "", "Up to date"],
    ["after a restart", { op: op({ action: "restart", state: "done" }), tasks: 0 }, { ...release, newer: false }, "", "Up to date"],
    ["running restart", { op: op({ action: "restart", step: "restarting" }), tasks: 0 }, release, "", "Restarting…"],
    ["after an upgrade", { op: op({ state: "done", version: "1.1" }), tasks: 0 }, release, "", "Updated to 1.1"],
  ])("%s", (_name, m, r, error, text) => expect(version_detail(m, r, error)).toBe(text));

  it("reads a test out by its parts", () => {
    const at = new Date(2026, 0, 1, 9, 5, 7);
    const time = at.toLocaleTimeString();
    expect(test_readout({ state: "idle" }, "http://a")).toEqual({ label: "Last test", detail: "Not tested yet" });
    expect(test_readout({ state: "ok", at, ms: 42, health: health({}) }, "http://100.100.1.2:7777")).toEqual({ label: "Connected", detail: `${time} · 42 ms · encrypted by Tailscale · qeld API v3` });
    expect(test_readout({ state: "error", at, ms: 9, error: "boom: check the network" }, "https://a")).toEqual({ label: "Failed", detail: `${time} · 9 ms · boom: check the network` });
  });
});
