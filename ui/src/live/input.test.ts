import { describe, expect, it } from "vitest";
import { HeldInput, mapped_code, picture_position, wheel_scale } from "./input";
import { network_label } from "./live-view";
import { codec_of, parse_frame } from "./live-socket";

describe("HeldInput", () => {
  it("lets go of a shortcut's letter before the command key, even while the letter is held", () => {
    const held = new HeldInput();
    expect([...held.keyDown(mapped_code("ControlLeft", false)), ...held.keyDown("KeyC")]).toEqual([
      { t: "key", code: "MetaLeft", down: true },
      { t: "key", code: "KeyC", down: true },
    ]);
    expect(held.keyUp(mapped_code("ControlLeft", false))).toEqual([
      { t: "key", code: "KeyC", down: false },
      { t: "key", code: "MetaLeft", down: false },
    ]);
    expect(held.keyUp("KeyC")).toEqual([]);
  });

  it("releases keys (non-modifiers first, in pressing order) and then buttons at the last position", () => {
    const held = new HeldInput();
    held.keyDown("ShiftLeft");
    held.keyDown("KeyA");
    held.keyDown("KeyB");
    held.buttonDown("left", 0.2, 0.3);
    held.point(0.4, 0.5);
    expect(held.releaseAll()).toEqual([
      { t: "key", code: "KeyA", down: false },
      { t: "key", code: "KeyB", down: false },
      { t: "key", code: "ShiftLeft", down: false },
      { t: "button", x: 0.4, y: 0.5, button: "left", down: false },
    ]);
    expect(held.releaseAll()).toEqual([]);
    expect(held.buttonUp("left", 0, 0)).toEqual([]);
  });

  it("keeps the codes on a Mac", () => {
    expect(mapped_code("ControlLeft", true)).toBe("ControlLeft");
    expect(mapped_code("MetaRight", false)).toBe("ControlRight");
  });
});

describe("picture_position", () => {
  const rect = { left: 0, top: 0, width: 800, height: 500 };
  const picture = { width: 1920, height: 1080 };
  it.each([
    { x: 400, y: 250, want: { x: 0.5, y: 0.5, inside: true } },
    { x: 0, y: 25, want: { x: 0, y: 0, inside: true } },
    { x: 400, y: 10, want: { x: 0.5, y: 0, inside: false } },
    { x: 800, y: 490, want: { x: 1, y: 1, inside: false } },
  ])("letterboxes 1920x1080 in 800x500: ($x, $y)", ({ x, y, want }) => {
    expect(picture_position(rect, picture, x, y)).toEqual(want);
  });
  it("has no position without a picture", () => {
    expect(picture_position(rect, { width: 0, height: 0 }, 1, 1)).toBe(null);
  });
  it("scales wheel lines by 16 and pages by the height", () => {
    expect([3 * wheel_scale(1, 300), wheel_scale(2, 300), wheel_scale(0, 300)]).toEqual([48, 300, 1]);
  });
});

describe("network_label", () => {
  it.each([
    ["100.64.0.1", "Tailscale"],
    ["100.128.0.1", "Internet"],
    ["10.1.2.3", "LAN"],
    ["172.31.0.1", "LAN"],
    ["172.32.0.1", "Internet"],
    ["192.168.1.1", "LAN"],
    ["169.254.1.1", "LAN"],
    ["[fd7a:115c:a1e0::1]", "Tailscale"],
    ["fe80::1", "LAN"],
    ["::1", "LAN"],
    ["2001:db8::1", "Internet"],
    ["host.example", "Internet"],
  ])("%s is %s", (address, want) => {
    expect(network_label(address)).toBe(want);
  });
  it("names relayed pairs relay", () => {
    expect(network_label("10.0.0.1", true)).toBe("relay");
  });
});

describe("frame messages", () => {
  it("ignores short messages and other kinds, and reads pts and the key flag", () => {
    const msg = Uint8Array.from([1, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 1, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f]);
    expect(parse_frame(msg.subarray(0, 10))).toBe(null);
    expect(parse_frame(Uint8Array.from([2, ...msg.subarray(1)]))).toBe(null);
    const frame = parse_frame(msg)!;
    expect([frame.pts, frame.key, frame.data.length]).toEqual([256, true, 7]);
    expect(codec_of(frame.data)).toBe("avc1.42c01f");
  });
});
