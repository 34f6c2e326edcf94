import { describe, expect, it } from "vitest";
import {
  caution_text,
  invitation_text,
  listed_devices,
  local_release,
  permission_detail,
  record_release,
  release_offer,
  release_text,
  restart_now_confirmation,
  setup_plan,
  stop_confirmation,
  version_newer,
} from "./rules";

describe("version comparison", () => {
  it.each([
    ["1.10.0", "1.9.9", true],
    ["1.9.9", "1.10.0", false],
    ["1.2", "1.2.0", false],
    ["1.2.1", "1.2", true],
    ["2.0.0", "2.0.0", false],
    ["0.4.0-beta", "0.3.9", true],
    ["1.0.0", undefined, false],
    [undefined, "1.0.0", false],
  ])("%s newer than %s: %s", (latest, current, newer) => {
    expect(version_newer(latest, current)).toBe(newer);
  });
});

describe("service texts", () => {
  it("names running tasks in the stop confirmation only when some run", () => {
    expect(stop_confirmation(caution_text(2))).toBe("Stops 2 running tasks. Phones lose access until qeld starts again. Stop qeld?");
    expect(stop_confirmation(caution_text(0))).toBe("Phones lose access until qeld starts again. Stop qeld?");
    expect(caution_text(1)).toBe("Stops 1 running task");
  });

  it("offers an update only for a daemon installed in the home's .local/bin", () => {
    const elsewhere = local_release("/usr/local/bin/qeld", "1.4.0");
    expect(release_text(elsewhere, "1.3.0", 0)).toBe("1.4.0 available · Update it the way it was installed (/usr/local/bin/qeld)");
    const ours = local_release("/home/ann/.local/bin/qeld", "1.4.0");
    expect([ours.canUpgrade, release_text(ours, "1.3.0", 2)]).toEqual([true, "1.4.0 available · 2 tasks running"]);
    expect(release_text(ours, "1.4.0", 0)).toBe("Up to date");
    expect(release_text(null, "1.4.0", 0)).toBe("");
  });

  it.each([
    // what, the daemon's release record, the running version, tasks, the row's detail, " Update" offered
    ["newer, updatable", { latest: "1.4.0", newer: true, canUpgrade: true }, "1.3.0", 0, "1.4.0 available", true],
    ["newer, updatable, turns running", { latest: "1.4.0", canUpgrade: true }, "1.3.0", 1, "1.4.0 available · 1 task running", true],
    ["newer, not here", { latest: "1.4.0", canUpgrade: false, reason: "installed by Homebrew" }, "1.3.0", 0, "1.4.0 available · installed by Homebrew", false],
    ["newer, not here, no reason", { latest: "1.4.0", canUpgrade: false }, "1.3.0", 0, "1.4.0 available", false],
    ["newer, not here, a blank reason", { latest: "1.4.0", canUpgrade: false, reason: "  " }, "1.3.0", 0, "1.4.0 available", false],
    ["the same version", { latest: "1.3.0", newer: false, canUpgrade: true }, "1.3.0", 0, "Up to date", false],
    ["the version decides, not the flag", { latest: "1.3.0", newer: true, canUpgrade: true }, "1.3.0", 0, "Up to date", false],
    ["no version named, newer", { newer: true, canUpgrade: true }, "1.3.0", 2, "A newer version available", false],
    ["no version named, newer, not here", { newer: true, canUpgrade: false, reason: "read-only" }, "1.3.0", 0, "A newer version available · read-only", false],
    ["no version named, not newer", { newer: false, canUpgrade: true }, "1.3.0", 0, "Up to date", false],
    ["no version named, nothing said", { canUpgrade: true }, "1.3.0", 0, "", false],
    ["a version that is no text", { latest: 14, canUpgrade: true }, "1.3.0", 0, "", false],
    ["an empty record", {}, "1.3.0", 0, "", false],
    ["no record", null, "1.3.0", 0, "", false],
  ])("version row with a release record: %s", (_what, record, current, tasks, detail, update) => {
    const release = record === null ? null : record_release(record);
    expect([release_text(release, current, tasks), release_offer(release, current).update]).toEqual([detail, update]);
  });

  it.each([
    ["a version", "1.4.0", "1.4.0 available", true],
    ["no version", "", "", false],
    ["nothing", null, "", false],
  ])("version row with the local command's answer: %s", (_what, latest, detail, update) => {
    const release = local_release("/home/ann/.local/bin/qeld", latest);
    expect([release_text(release, "1.3.0", 0), release_offer(release, "1.3.0").update]).toEqual([detail, update]);
  });

  it("says until when a pairing code works", () => {
    const at = new Date(2026, 0, 5, 9, 7);
    expect(invitation_text(at.toISOString())).toBe("Or paste the link in Qel on another computer. One use, until 09:07.");
    expect(invitation_text(undefined)).toBe("Or paste the link in Qel on another computer. One use.");
  });

  it("lists devices that still have access", () => {
    const list = listed_devices([{ id: "a", name: "Phone" }, { id: "b", revokedAt: "2026-01-01T00:00:00Z" }, { name: "no id" }, null]);
    expect(list.map((d) => d.id)).toEqual(["a"]);
  });
});

describe("set-up card", () => {
  it.each([
    ["nothing installed", { supported: true, home: "/home/ann/" }, "Install and start", true, true],
    ["installed, not configured", { supported: true, binary: "/b/qeld", configured: false, home: "/h" }, "Start", false, true],
    ["installed and configured", { supported: true, binary: "/b/qeld", configured: true, home: "/h" }, "Start", false, false],
    ["running", { supported: true, running: true, configured: false, home: "/h" }, "Connect", false, false],
  ])("%s", (_what, status, action, install, folder) => {
    const plan = setup_plan(status);
    expect([plan.action, plan.installNeeded, plan.folderShown]).toEqual([action, install, folder]);
  });

  it("proposes a folder in the home without a doubled slash", () => {
    expect(setup_plan({ supported: true, home: "/home/ann/" }).folder).toBe("/home/ann/Qel");
  });
});

describe("local permissions", () => {
  const ctx = { asked: false, restarting: false, waiting: 0 };
  it.each([
    ["missing, not asked", { name: "accessibility", state: "missing", detail: "Not allowed" }, ctx, "Not allowed"],
    [
      "missing, asked",
      { name: "accessibility", state: "missing", detail: "Not allowed" },
      { ...ctx, asked: true },
      "Not allowed. Not in the list? Click + in System Settings and choose qeld, then switch it on.",
    ],
    ["missing folders, asked", { name: "files", state: "missing", detail: "No" }, { ...ctx, asked: true }, "No"],
    ["waiting for one queued turn", { name: "files", state: "restart" }, { ...ctx, asked: true, waiting: 1 }, "Allowed · qeld restarts to use it when 1 task finishes"],
    ["waiting for two turns", { name: "files", state: "restart" }, { ...ctx, asked: true, waiting: 2 }, "Allowed · qeld restarts to use it when 2 tasks finish"],
    ["waiting, not asked here", { name: "files", state: "restart" }, { ...ctx, waiting: 2 }, "Allowed · applies after qeld restarts"],
    ["restarting", { name: "files", state: "restart" }, { ...ctx, restarting: true }, "Restarting qeld…"],
    ["granted, known", { name: "localNetwork", state: "granted", detail: "x" }, ctx, "The live view and agents reaching devices on its network"],
    ["granted, unknown", { name: "camera", state: "granted", detail: "Camera" }, ctx, "Camera"],
  ])("%s", (_what, permission, context, detail) => {
    expect(permission_detail(permission, context)).toBe(detail);
  });

  it("asks before a restart only while turns run or wait", () => {
    expect(restart_now_confirmation(0)).toBeUndefined();
    expect(restart_now_confirmation(1)).toBe("Stops 1 task — restart?");
    expect(restart_now_confirmation(3)).toBe("Stops 3 tasks — restart?");
  });
});
