import { describe, expect, it } from "vitest";
import { progress_text, size_text } from "./format";
import { RESTART_FAILED, UpdateState, type DownloadEvent, type UpdateRecord, type UpdaterPort } from "./update-state";
import { group_licenses } from "./licenses";

const RECORD: UpdateRecord = { rid: 7, version: "0.9.0", currentVersion: "0.8.2", date: null, body: null };

function port(over: Partial<UpdaterPort> = {}): UpdaterPort & { calls: string[] } {
  const calls: string[] = [];
  const note = <T,>(name: string, value: T) => async () => (calls.push(name), value);
  return {
    calls,
    in_shell: () => true,
    version: note("version", "0.8.2"),
    configured: note("configured", true),
    check: note("check", RECORD),
    download_and_install: async () => void calls.push("download"),
    release: async (rid) => void calls.push(`release ${rid}`),
    restart: note("restart", undefined),
    ...over,
  };
}

describe("sizes and progress", () => {
  it.each([
    [1_234_567_890, "1.2 GB"],
    [12_345, "12 KB"],
    [0, "0 KB"],
    [999_999, "1000 KB"],
    [1_000_000, "1 MB"],
    [499_600_000, "500 MB"],
  ])("%d bytes read %s", (bytes, text) => expect(size_text(bytes)).toBe(text));

  it.each([
    [1_500_000, 2_000_000, "75%"],
    [2_100_000, 2_000_000, "100%"],
    [1_500_000, null, "1465 KB"],
    [0, 0, "0 KB"],
  ])("%d of %s downloaded read %s", (done, total, text) => expect(progress_text(done, total)).toBe(text));
});

describe("UpdateState", () => {
  it("finds an update at the launch check, and a check while checking does nothing", async () => {
    let answer!: (r: UpdateRecord | null) => void;
    const p = port({ check: () => new Promise((r) => (answer = r)) });
    const state = new UpdateState(p);
    const first = state.check();
    await Promise.resolve();
    await state.check();
    await new Promise((r) => setTimeout(r, 0));
    expect(state.state.phase).toBe("checking");
    answer(RECORD);
    await first;
    expect(state.state).toMatchObject({ phase: "available", currentVersion: "0.8.2", update: RECORD });
    expect(p.calls.filter((c) => c === "version")).toHaveLength(1);
  });

  it("is disabled without an update source, and does nothing outside the shell", async () => {
    const state = new UpdateState(port({ configured: async () => false }));
    await state.check();
    expect(state.state).toMatchObject({ phase: "disabled", update: null });
    const preview = new UpdateState(port({ in_shell: () => false }));
    await preview.check();
    expect(preview.state.phase).toBe("idle");
  });

  it("releases a held update before checking again, and reports a failed check", async () => {
    const p = port();
    const state = new UpdateState(p);
    await state.check();
    p.check = async () => {
      throw new Error("the update server answered with status 500");
    };
    await state.check();
    expect(p.calls).toContain("release 7");
    expect(state.state).toMatchObject({ phase: "error", error: "the update server answered with status 500", update: null });
  });

  it("refuses to install while a turn is busy, and installs once it is not", async () => {
    let busy = true;
    const p = port();
    const state = new UpdateState(p, () => busy);
    await state.check();
    await state.install();
    expect(state.state.phase).toBe("available");
    expect(p.calls).not.toContain("download");
    busy = false;
    await state.install();
    expect(state.state.phase).toBe("installed");
    expect(p.calls).toEqual(expect.arrayContaining(["download", "restart"]));
  });

  it("counts progress from the download's events, installs and restarts", async () => {
    const seen: string[] = [];
    const events: DownloadEvent[] = [
      { event: "Started", data: { contentLength: 2_000_000 } },
      { event: "Progress", data: { chunkLength: 1_000_000 } },
      { event: "Progress", data: { chunkLength: 500_000 } },
    ];
    const p = port({
      download_and_install: async (rid, on) => {
        expect(rid).toBe(7);
        for (const e of events) on(e);
        seen.push(progress_text(state.state.downloaded, state.state.total));
      },
    });
    const state = new UpdateState(p);
    await state.check();
    await state.install();
    expect(seen).toEqual(["75%"]);
    expect(state.state.phase).toBe("installed");
    expect(p.calls.at(-1)).toBe("restart");
  });

  it("a failed download keeps the update for a retry; a failed restart asks to reopen", async () => {
    const p = port({
      download_and_install: async () => {
        throw new Error("the update package's signature is invalid: x");
      },
    });
    const state = new UpdateState(p);
    await state.check();
    await state.install();
    expect(state.state).toMatchObject({ phase: "error", error: "the update package's signature is invalid: x", update: RECORD });
    const q = port({
      restart: async () => {
        throw new Error("no exec");
      },
    });
    const other = new UpdateState(q);
    await other.check();
    await other.install();
    expect(other.state).toMatchObject({ phase: "installed", error: RESTART_FAILED + "no exec" });
  });
});

describe("licence groups", () => {
  const e = (name: string, license: string) => ({ name, version: "1", license, source: "npm" });
  it("match name or licence in any case and put the largest group first", () => {
    const list = [e("react", "MIT"), e("lucide", "ISC"), e("sonner", "MIT"), e("libssl3", "Apache-2.0")];
    expect(group_licenses(list, "").map(([l, g]) => [l, g.length])).toEqual([["MIT", 2], ["ISC", 1], ["Apache-2.0", 1]]);
    expect(group_licenses(list, "  apache ").map(([l]) => l)).toEqual(["Apache-2.0"]);
    expect(group_licenses(list, "SON").map(([, g]) => g.map((x) => x.name))).toEqual([["sonner"]]);
  });
});
