import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { set_client_hooks } from "../daemon/client";
import { ApiError } from "../daemon/errors";
import type { UsbNative, UsbShareEvent, UsbShareRequest } from "./native";
import { STOP_GRACE_MS, UsbBusyError, UsbStore, get_usb_importer } from "./usb-store";
import {
  IMPORTER_NOT_READY,
  device_label,
  share_blocker,
  share_status_line,
  split_importer_detail,
  type UsbDeviceEntry,
} from "./texts";

const BASE = "http://10.0.0.5:7777";
const DEVICE: UsbDeviceEntry = {
  busId: "1-1.4",
  name: "Pico",
  manufacturer: "Raspberry Pi",
  vendorId: 0x2e8a,
  productId: 0x000a,
  serialNumber: null,
  unavailable: null,
  shared: false,
};

describe("texts", () => {
  it.each([
    [{ manufacturer: "M", vendorId: 0x1209, productId: 0x0001 }, "M · 1209:0001"],
    [{ manufacturer: null, vendorId: 0x1209, productId: 0x0001 }, "1209:0001"],
    [{ manufacturer: "", vendorId: 0xabcd, productId: 0xffff }, "abcd:ffff"],
  ])("device label of %j", (device, label) => expect(device_label(device)).toBe(label));

  it.each([
    [{ state: "connecting" }, "Connecting…"],
    [{ state: "connected", localBusId: "3-1" }, "Shared · 3-1 on the computer"],
    [{ state: "connected" }, "Shared"],
    [{ state: "disconnecting" }, "Stopping…"],
    [{ state: "disconnected", reason: "released" }, "Stopped"],
    [{ state: "disconnected" }, "Stopped"],
    [{ state: "failed" }, "Failed"],
    [{ state: "failed", reason: "The device was unplugged." }, "Failed: The device was unplugged."],
  ] as const)("status line of %j", (share, line) => expect(share_status_line(share)).toBe(line));

  it.each([
    [{ shared: true, unavailable: "Held by a driver" }, { ready: false, detail: "" }, "Already shared"],
    [{ shared: false, unavailable: "Held by a driver" }, { ready: false, detail: "" }, "Held by a driver"],
    [{ shared: false, unavailable: null }, { ready: false, detail: "" }, IMPORTER_NOT_READY],
    [{ shared: false, unavailable: null }, { ready: true, detail: "" }, ""],
    [{ shared: false, unavailable: null }, undefined, ""],
  ])("blocker of %j with importer %j", (device, importer, blocker) => expect(share_blocker(device, importer)).toBe(blocker));

  it.each([
    ["The usbip tools are missing: run `sudo apt install usbip`", "The usbip tools are missing", "sudo apt install usbip"],
    ["Load the driver, with `sudo modprobe vhci-hcd` then `x`", "Load the driver", "sudo modprobe vhci-hcd"],
    ["Missing kernel module: RUN `modprobe vhci-hcd`", "Missing kernel module", "modprobe vhci-hcd"],
    ["Please rerun `qeld setup`", "Please rerun", "qeld setup"],
    ["`qeld usb setup`", "", "qeld usb setup"],
    ["vhci-hcd is not loaded.", "vhci-hcd is not loaded.", undefined],
  ])("importer detail %s", (detail, message, command) => {
    const split = split_importer_detail(detail);
    expect(split.message).toBe(message);
    expect(split.command).toBe(command);
  });
});

type Reply = { status: number; body?: unknown } | Error;
/** A reply, or one that arrives when the test lets it. */
type Answer = Reply | Promise<Reply>;

describe("UsbStore", () => {
  let requests: { method: string; url: string; body?: unknown }[];
  let answers: Answer[];
  let calls: { share: UsbShareRequest[]; stop: string[] };
  let shareFails: string | null;
  let emit: (event: UsbShareEvent) => void;
  let lines: string[];
  let store: UsbStore;

  beforeEach(async () => {
    requests = [];
    answers = [];
    calls = { share: [], stop: [] };
    shareFails = null;
    lines = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init: RequestInit) => {
        requests.push({ method: init.method ?? "GET", url, body: init.body ? JSON.parse(String(init.body)) : undefined });
        const answer = (await answers.shift()) ?? { status: 200, body: {} };
        if (answer instanceof Error) throw answer;
        return new Response(typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body ?? {}), { status: answer.status });
      }),
    );
    set_client_hooks({ token: () => "secret" });
    const native: UsbNative = {
      devices: async () => [],
      share: async (request) => {
        calls.share.push(request);
        if (shareFails) throw new Error(shareFails);
      },
      stop: async (sessionId) => void calls.stop.push(sessionId),
      listen: async (handler) => {
        emit = handler;
        return async () => {};
      },
    };
    store = new UsbStore(native, (text, kind) => void lines.push(`${kind} ${text}`));
    await store.start();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    set_client_hooks({});
  });

  const shareOne = async (id = "s1", machine = "m1") => {
    answers.push({ status: 201, body: { id, state: "connecting" } });
    await store.share(machine, "addr1", BASE, DEVICE);
  };
  const event = (sessionId: string, state: UsbShareEvent["state"], reason: string | null = null, localBusId: string | null = null) =>
    emit({ sessionId, state, reason, localBusId });

  it("shares: creates the session, keeps the row and hands the session to the native side", async () => {
    await shareOne();
    expect(requests).toEqual([
      { method: "POST", url: `${BASE}/usb/sessions`, body: { busId: "1-1.4", name: "Pico", vendorId: 0x2e8a, productId: 10 } },
    ]);
    expect(calls.share).toEqual([{ addressId: "addr1", baseUrl: BASE, sessionId: "s1", busId: "1-1.4" }]);
    expect(store.shares.get("s1")).toEqual({ sessionId: "s1", machineId: "m1", base: BASE, busId: "1-1.4", name: "Pico", state: "connecting" });

    answers.push({ status: 201, body: { id: "s2", state: "connecting" } });
    await store.share("m1", "addr1", BASE, { ...DEVICE, busId: "emulated-1", serialNumber: "0001" });
    expect(requests[1].body).toMatchObject({ busId: "emulated-1", serialNumber: "0001" });
  });

  it.each([
    [{ status: 409, body: { error: "qeld-sim can't use shared USB devices yet", code: "usb_unavailable" } }, "qeld-sim can't use shared USB devices yet", "usb_unavailable"],
    [{ status: 500, body: {} }, "qeld answered 500", undefined],
    [{ status: 502, body: "<html>bad gateway</html>" }, "qeld answered 502", undefined],
  ])("a refused session creation fails with the daemon's error text: %j", async (answer, message, code) => {
    answers.push(answer);
    const error = await store.share("m1", "addr1", BASE, DEVICE).catch((e) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error.message).toBe(message);
    expect(error.code).toBe(code);
    expect(store.shares.size).toBe(0);
    expect(calls.share).toEqual([]);
  });

  it("a native refusal marks the row failed and deletes the session without waiting", async () => {
    shareFails = "This device is already shared.";
    await shareOne();
    expect(store.shares.get("s1")).toMatchObject({ state: "failed", reason: "This device is already shared." });
    await vi.waitFor(() => expect(requests.at(-1)).toEqual({ method: "DELETE", url: `${BASE}/usb/sessions/s1`, body: undefined }));
  });

  it("sharing the same device with the same computer again replaces its ended rows only", async () => {
    await shareOne("old");
    event("old", "failed", "The device was unplugged.");
    await shareOne("other", "m2");
    await shareOne("new");
    expect([...store.shares.keys()]).toEqual(["other", "new"]);
  });

  it("events patch known shares, clear absent fields and log failures", async () => {
    await shareOne();
    event("s1", "connected", null, "3-1");
    expect(store.shares.get("s1")).toMatchObject({ state: "connected", localBusId: "3-1" });
    event("s1", "disconnected", "released");
    expect(store.shares.get("s1")).toEqual(expect.objectContaining({ state: "disconnected", reason: "released" }));
    expect(store.shares.get("s1")!.localBusId).toBeUndefined();
    event("s1", "failed");
    const before = store.shares;
    let notified = 0;
    store.subscribe(() => notified++);
    event("unknown", "failed", "nope");
    expect(store.shares).toBe(before);
    expect(notified).toBe(0);
    expect(lines).toEqual(["error USB share s1: failed"]);
  });

  it("stop deletes the session, then closes the tunnel after the grace period", async () => {
    await shareOne();
    event("s1", "connected", null, "3-1");
    vi.useFakeTimers();
    await store.stop("s1");
    expect(requests.at(-1)).toEqual({ method: "DELETE", url: `${BASE}/usb/sessions/s1`, body: undefined });
    expect(store.shares.get("s1")!.state).toBe("disconnecting");
    vi.advanceTimersByTime(STOP_GRACE_MS - 1);
    expect(calls.stop).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(calls.stop).toEqual(["s1"]);
    await store.stop("nobody");
    expect(requests).toHaveLength(2);
  });

  it("a busy device keeps its state and fails with the busy error; forcing adds force=true", async () => {
    await shareOne();
    event("s1", "connected", null, "3-1");
    answers.push({ status: 409, body: { error: "The device is in use on this computer", code: "usb_busy" } });
    const error = await store.stop("s1").catch((e) => e);
    expect(error).toBeInstanceOf(UsbBusyError);
    expect(error.message).toBe("The device is in use on this computer");
    expect(store.shares.get("s1")!.state).toBe("connected");

    answers.push({ status: 500, body: { error: "disk on fire" } });
    await expect(store.stop("s1", true)).rejects.toThrow(new ApiError("disk on fire", 500));
    expect(requests.at(-1)!.url).toBe(`${BASE}/usb/sessions/s1?force=true`);
    expect(store.shares.get("s1")!.state).toBe("connected");

    answers.push({ status: 404, body: { error: "no such USB session" } });
    await store.stop("s1", true);
    expect(store.shares.get("s1")!.state).toBe("disconnecting");
  });

  it.each(["disconnected", "failed"] as const)("stop leaves a share that has already ended (%s) alone", async (state) => {
    await shareOne();
    event("s1", state, "The device was unplugged.");
    const sent = requests.length;
    await store.stop("s1", true);
    expect(requests).toHaveLength(sent);
    expect(store.shares.get("s1")).toMatchObject({ state, reason: "The device was unplugged." });
    expect(calls.stop).toEqual([]);
  });

  it.each([
    ["a busy refusal", { status: 409, body: { error: "The device is in use on this computer", code: "usb_busy" } }, UsbBusyError],
    ["another refusal", { status: 500, body: { error: "disk on fire" } }, ApiError],
    ["a refused token", { status: 401, body: { error: "unauthorized" } }, Error],
  ] as const)("%s does not overwrite a state that an event brought during the request", async (_, refusal, kind) => {
    await shareOne();
    event("s1", "connected", null, "3-1");
    let answer!: (reply: Reply) => void;
    answers.push(new Promise<Reply>((resolve) => (answer = resolve)));
    const stopping = store.stop("s1").catch((e) => e);
    await vi.waitFor(() => expect(requests.at(-1)!.method).toBe("DELETE"));
    event("s1", "disconnected", "The device was unplugged.");
    answer(refusal);
    expect(await stopping).toBeInstanceOf(kind);
    expect(store.shares.get("s1")).toMatchObject({ state: "disconnected", reason: "The device was unplugged." });
  });

  it("an unreachable daemon is logged and the tunnel closes at once", async () => {
    await shareOne();
    answers.push(new TypeError("Failed to fetch"));
    await store.stop("s1");
    expect(lines).toEqual(["error USB release over the API failed, closing the tunnel: Failed to fetch"]);
    expect(calls.stop).toEqual(["s1"]);
    expect(store.shares.get("s1")!.state).toBe("disconnecting");
  });

  it("dismiss removes a row", async () => {
    await shareOne();
    store.dismiss("s1");
    expect(store.shares.size).toBe(0);
  });

  it.each([
    [{ status: 200, body: { importer: { ready: false, detail: "x `y`" } } }, { ready: false, detail: "x `y`" }],
    [{ status: 200, body: {} }, { ready: false, detail: "" }],
  ])("reads the importer: %j", async (answer, importer) => {
    answers.push(answer);
    expect(await get_usb_importer(BASE + "/")).toEqual(importer);
    expect(requests[0].url).toBe(`${BASE}/usb`);
  });

  it("an importer answer outside 2xx fails with the status", async () => {
    answers.push({ status: 503, body: { error: "ignored" } });
    await expect(get_usb_importer(BASE)).rejects.toThrow("qeld answered 503");
  });
});
