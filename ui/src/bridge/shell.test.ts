import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, listen, shell_present, type NativeEvent, type QelShell } from "./shell";
import {
  local_status,
  read_clipboard_text,
  secret_storage_info,
  system_proxy,
  updates_available,
  usb_available,
} from "./preview";

function fake_shell(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { cmd: string; args: unknown }[] = [];
  const callbacks = new Map<number, (e: NativeEvent) => void>();
  const shell: QelShell = {
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (!answer) throw `unknown command ${cmd}`;
      return answer(args ?? {});
    }),
    transformCallback: vi.fn((fn: (e: NativeEvent) => void) => {
      const id = callbacks.size + 100;
      callbacks.set(id, fn);
      return id;
    }),
  };
  vi.stubGlobal("window", { __QEL__: shell });
  return { calls, callbacks, shell };
}

afterEach(() => vi.unstubAllGlobals());

describe("inside the shell", () => {
  it("is present only when the shell put an object on the window", () => {
    vi.stubGlobal("window", {});
    expect(shell_present()).toBe(false);
    vi.stubGlobal("window", { __QEL__: null });
    expect(shell_present()).toBe(false);
    fake_shell({});
    expect(shell_present()).toBe(true);
  });

  it("sends the command with its named arguments and resolves with the result", async () => {
    const { calls } = fake_shell({ secret_get: (a) => `token-for-${a.account}` });
    await expect(invoke("secret_get", { account: "a.token" })).resolves.toBe("token-for-a.token");
    expect(calls).toEqual([{ cmd: "secret_get", args: { account: "a.token" } }]);
  });

  it("turns a rejected command into an Error carrying the command's text", async () => {
    fake_shell({
      clipboard_read_text: () => {
        throw "Could not read the clipboard: busy";
      },
    });
    await expect(invoke("clipboard_read_text")).rejects.toThrow(new Error("Could not read the clipboard: busy"));
  });

  it("listens through the event plugin and unlistens with the listener id", async () => {
    const { calls, callbacks } = fake_shell({ "plugin:event|listen": () => 7, "plugin:event|unlisten": () => null });
    const got: unknown[] = [];
    const unlisten = await listen("usb-share", (e) => got.push(e.payload));
    expect(calls[0]).toEqual({
      cmd: "plugin:event|listen",
      args: { event: "usb-share", target: { kind: "Any" }, handler: 100 },
    });
    callbacks.get(100)!({ event: "usb-share", id: 7, payload: { state: "connected" } });
    expect(got).toEqual([{ state: "connected" }]);
    await unlisten();
    await unlisten();
    expect(calls.slice(1)).toEqual([{ cmd: "plugin:event|unlisten", args: { event: "usb-share", eventId: 7 } }]);
  });

  it("uses the native facilities", async () => {
    const { calls } = fake_shell({
      secret_storage_info: () => ({ backend: "keyring", path: null }),
      clipboard_read_text: () => "text",
      system_proxy: () => ({ enabled: true, bypass: [] }),
      local_status: () => ({ supported: false }),
    });
    expect(await secret_storage_info()).toEqual({ backend: "keyring", path: null });
    expect(await read_clipboard_text()).toBe("text");
    expect(await system_proxy()).toEqual({ enabled: true, bypass: [] });
    expect(await local_status()).toEqual({ supported: false });
    expect(updates_available()).toBe(true);
    expect(usb_available()).toBe(true);
    expect(calls.map((c) => c.cmd)).toEqual(["secret_storage_info", "clipboard_read_text", "system_proxy", "local_status"]);
  });
});

describe("in the browser preview", () => {
  it("calls no native command and takes every fallback", async () => {
    vi.stubGlobal("window", {});
    vi.stubGlobal("navigator", { clipboard: { readText: async () => "from browser" }, userAgent: "", platform: "" });
    expect(await secret_storage_info()).toBeNull();
    expect(await system_proxy()).toBeNull();
    expect(await local_status()).toBeNull();
    expect(await read_clipboard_text()).toBe("from browser");
    expect(updates_available()).toBe(false);
    expect(usb_available()).toBe(false);
    const unlisten = await listen("usb-share", () => {});
    await unlisten();
    await expect(invoke("secret_get", { account: "x" })).rejects.toThrow(/desktop app/);
  });

  it("reads empty clipboard text where the web view has no clipboard", async () => {
    vi.stubGlobal("window", {});
    vi.stubGlobal("navigator", { userAgent: "", platform: "" });
    expect(await read_clipboard_text()).toBe("");
  });
});
