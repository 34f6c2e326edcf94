import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { set_client_hooks } from "../daemon/client";
import type { UsbNative, UsbShareRequest } from "./native";
import { active_shares, UsbStore } from "./usb-store";
import { share_status_line, type UsbDeviceEntry } from "./texts";

// What a daemon may answer to POST /usb/sessions that is not the record the store relies on.

const BASE = "http://10.0.0.5:7777";
const DEVICE: UsbDeviceEntry = {
  busId: "1-1.4", name: "Pico", manufacturer: null, vendorId: 0x2e8a, productId: 0x000a, serialNumber: null, unavailable: null, shared: false,
};

describe("UsbStore with an odd session answer", () => {
  let calls: UsbShareRequest[];
  let store: UsbStore;
  let answer: unknown;
  beforeEach(() => {
    calls = [];
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify(answer), { status: 201 })));
    set_client_hooks({ token: () => "secret" });
    const native: UsbNative = {
      devices: async () => [],
      share: async (request) => void calls.push(request),
      stop: async () => {},
      listen: async () => async () => {},
    };
    store = new UsbStore(native, () => {});
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    set_client_hooks({});
  });

  it.each([[{ id: "s1" }], [{ id: "s1", state: "pending" }]])("a running share the daemon answered as %j counts as active and reads as connecting", async (body) => {
    answer = body;
    await store.share("m1", "a1", BASE, DEVICE);
    expect(calls).toHaveLength(1); // the tunnel was started
    const share = store.shares.get("s1")!;
    expect(share_status_line(share)).toBe("Connecting…");
    expect(active_shares(store.shares, "m1")).toHaveLength(1);
  });

  it("an answer without a session id starts no tunnel and fails", async () => {
    answer = { state: "connecting" };
    await expect(store.share("m1", "a1", BASE, DEVICE)).rejects.toThrow();
    expect(calls).toEqual([]);
    expect(store.shares.size).toBe(0);
  });
});
