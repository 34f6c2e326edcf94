import { describe, expect, it } from "vitest";
import { request_size } from "./daemon-image";
import { long_readout, short_readout, signal_bars } from "./screen-panel";
import type { LiveState } from "./live-view";

const base: LiveState = {
  status: "connected", detail: "", width: 1280, height: 720, transport: "WebSocket", element: "canvas",
  control: false, kbps: 0, loss: 0, readout: null, sound: "none", soundDetail: "",
};

describe("request_size", () => {
  it.each([
    [300.5, 2, 640],
    [328, 1, 384],
    [0, 1, 64],
    [10_000, 1, 8192],
  ])("%s CSS px at ratio %s asks for %s", (length, ratio, want) => {
    expect(request_size(length, ratio)).toBe(want);
  });
});

describe("readouts", () => {
  it("shows the size before the first readout, then kB/s or Idle", () => {
    expect(short_readout(base)).toBe("1280×720");
    const r = { ...base, readout: { transport: "WebSocket" as const, kBps: 120, fps: 30 } };
    expect(short_readout(r)).toBe("120 kB/s");
    expect(long_readout(r)).toBe("1280×720 · 30 fps · 120 kB/s · WebSocket");
    const idle = { ...base, readout: { transport: "WebRTC" as const, kBps: 0, fps: 0, network: "LAN" as const } };
    expect(short_readout(idle)).toBe("Idle");
    expect(long_readout(idle)).toBe("1280×720 · Idle · WebRTC · LAN");
  });

  it.each([
    [0, undefined, 3],
    [0.03, undefined, 2],
    [0, 200, 2],
    [0.11, 10, 1],
    [0, 401, 1],
  ])("loss %s and rtt %s give %s bars", (loss, rttMs, bars) => {
    expect(signal_bars({ ...base, loss, readout: { transport: "WebRTC", kBps: 1, fps: 1, rttMs } })).toBe(bars);
  });
});
