import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Fmp4Writer } from "./fmp4-writer";
import { encode_h264, is_key, pps_of, sps_of } from "./h264-fixture";
import { init_segment, media_fragment, parse_sps } from "./mp4";

const be32 = (b: Uint8Array, at: number) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
const type_at = (b: Uint8Array, at: number) => String.fromCharCode(...b.subarray(at + 4, at + 8));

/**
 * A MediaSource and source buffer that record what they are asked. Like a real one, the buffer
 * refuses to append, remove or change its type while an update runs; `finish` ends the update.
 * With `busy` it starts updating and never finishes on its own, so everything stays queued.
 */
function fake_media(options: { open?: boolean; changeType?: boolean; busy?: boolean } = {}) {
  const types: string[] = [];
  const listeners = new Map<string, ((e: Event) => void)[]>();
  const errors: unknown[] = [];
  const shown: [number, number][] = [];
  const busy = () => {
    if (buffer.updating) throw new DOMException("an update is running", "InvalidStateError");
  };
  const buffer = {
    updating: !!options.busy,
    mode: "",
    appended: [] as Uint8Array[],
    removed: [] as [number, number][],
    /** End of the one buffered range from 0; 0 = nothing buffered. */
    bufferedEnd: 0,
    failAppend: false,
    get buffered() {
      const end = this.bufferedEnd;
      return { length: end > 0 ? 1 : 0, start: () => 0, end: () => end };
    },
    addEventListener(type: string, listener: (e: Event) => void) {
      listeners.set(type, [...(listeners.get(type) ?? []), listener]);
    },
    appendBuffer(b: Uint8Array) {
      busy();
      if (this.failAppend) throw new DOMException("full", "QuotaExceededError");
      this.appended.push(b);
      this.updating = true;
    },
    remove(start: number, end: number) {
      busy();
      this.removed.push([start, end]);
      this.updating = true;
    },
    changeType:
      options.changeType === false
        ? undefined
        : (type: string) => {
            busy();
            types.push(type);
          },
    /** The running update ends. */
    finish() {
      this.updating = false;
      for (const l of listeners.get("updateend") ?? []) l(new Event("updateend"));
    },
    /** The buffer reports a decode failure. */
    fail() {
      for (const l of listeners.get("error") ?? []) l(new Event("error"));
    },
  };
  const source = {
    readyState: options.open === false ? "closed" : "open",
    addSourceBuffer: (type: string) => {
      types.push(type);
      return buffer;
    },
  };
  const video = {
    srcObject: {} as unknown,
    src: "",
    currentTime: 0,
    paused: true,
    plays: 0,
    addEventListener: () => {},
    removeEventListener: () => {},
    removeAttribute: () => {},
    load: () => {},
    play() {
      this.plays++;
      this.paused = false;
      return Promise.resolve();
    },
  };
  const writer = new Fmp4Writer(
    video as unknown as HTMLVideoElement,
    (w, h) => shown.push([w, h]),
    (e) => errors.push(e),
    () => source as unknown as MediaSource,
  );
  return { writer, buffer, source, types, video, errors, shown };
}

const fragment_of = (item: unknown) => item as Uint8Array;
/** [decode time, duration] of a queued media fragment. */
const timing = (frag: Uint8Array) => [be32(frag, 64), be32(frag, 68 + 20)];

const stream = encode_h264({ width: 320, height: 240, frames: 24, profile: "baseline" });
const high = encode_h264({ width: 320, height: 240, frames: 1, profile: "high" });

describe("Fmp4Writer", () => {
  beforeEach(() => {
    vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:live");
    vi.spyOn(URL, "revokeObjectURL").mockReturnValue();
  });
  afterEach(() => vi.restoreAllMocks());

  it("refuses a delta frame first and queues nothing", () => {
    const { writer } = fake_media({ busy: true });
    expect(writer.push({ pts: 0, key: false, data: stream[1] })).toBe(false);
    expect(writer.backlog).toBe(0);
  });

  it("clears a stream source and plays the MediaSource through an object URL", () => {
    const { video } = fake_media({ busy: true });
    expect(video.srcObject).toBe(null);
    expect(video.src).toBe("blob:live");
  });

  it("writes one init segment for unchanged parameter sets and clamps durations", () => {
    const { writer, buffer, types } = fake_media({ busy: true });
    expect(writer.push({ pts: 5_000_000, key: true, data: stream[0] })).toBe(true);
    expect(types).toEqual([`video/mp4; codecs="${writer.codec}"`]);
    expect(writer.codec).toMatch(/^avc1\.42/);
    const pts = [5_200_000, 5_200_500, 5_233_333];
    pts.forEach((p, i) => expect(writer.push({ pts: p, key: false, data: stream[i + 1] })).toBe(true));
    expect(writer.push({ pts: 5_266_666, key: true, data: stream[0] })).toBe(true);
    // The buffer stays busy, so everything waits in the queue.
    expect(buffer.appended).toEqual([]);
    const [init, ...queued] = writer.queue.map(fragment_of);
    expect(type_at(init, 0)).toBe("ftyp");
    expect(queued.map((q) => type_at(q, 0))).toEqual(["moof", "moof", "moof", "moof", "moof"]);
    expect(queued.map(timing)).toEqual([[0, 33333], [33333, 100000], [133333, 1000], [134333, 32833], [167166, 33333]]);
    expect(queued.map((q) => be32(q, 20))).toEqual([1, 2, 3, 4, 5]);
    expect(writer.keys[0]).toBe(0);
    expect(writer.keys[1]).toBeCloseTo(0.16716633, 8); // time keeps the fractions the boxes drop
    expect(writer.size).toEqual({ width: 320, height: 240 });
  });

  it("queues a new init segment and changes the buffer type when the profile changes", () => {
    const { writer, buffer, types } = fake_media();
    writer.push({ pts: 0, key: true, data: stream[0] });
    buffer.finish();
    buffer.finish();
    expect(writer.push({ pts: 33_333, key: true, data: high[0] })).toBe(true);
    expect(types).toHaveLength(2);
    expect(types[1]).toBe(`video/mp4; codecs="${writer.codec}"`);
    expect(writer.codec).toMatch(/^avc1\.64/);
    buffer.finish();
    expect(buffer.appended.map((q) => type_at(q, 0))).toEqual(["ftyp", "moof", "ftyp", "moof"]);
  });

  it("refuses a codec change while an append runs, and takes the key frame asked for next with its init segment", () => {
    const { writer, buffer, types } = fake_media();
    writer.push({ pts: 0, key: true, data: stream[0] });
    expect(buffer.updating).toBe(true);
    // A resize re-encodes at another profile or level while the buffer still appends.
    expect(writer.push({ pts: 33_333, key: true, data: high[0] })).toBe(false);
    // The delta frames that follow belong to the new stream: refused until its key frame.
    expect(writer.push({ pts: 66_666, key: false, data: stream[1] })).toBe(false);
    buffer.finish();
    buffer.finish();
    expect(buffer.updating).toBe(false);
    // The key frame the refusal asked for carries the same parameter sets as the refused one.
    expect(writer.push({ pts: 99_999, key: true, data: high[0] })).toBe(true);
    buffer.finish();
    expect(types).toHaveLength(2);
    expect(types[1]).toBe(`video/mp4; codecs="${writer.codec}"`);
    expect(writer.codec).toMatch(/^avc1\.64/);
    expect(buffer.appended.map((q) => type_at(q, 0))).toEqual(["ftyp", "moof", "ftyp", "moof"]);
    // The new init segment describes the new stream: its avcC names the High profile.
    const init = buffer.appended[2];
    const avcC = init.findIndex((_, i) => type_at(init, i - 4) === "avcC");
    expect(init[avcC + 5]).toBe(100);
    expect(writer.size).toEqual({ width: 320, height: 240 });
    expect(writer.push({ pts: 133_332, key: false, data: stream[1] })).toBe(true);
  });

  it("refuses a new codec the web view cannot switch to, and key frames before the source opens", () => {
    const { writer } = fake_media({ busy: true, changeType: false });
    writer.push({ pts: 0, key: true, data: stream[0] });
    expect(writer.push({ pts: 33_333, key: true, data: high[0] })).toBe(false);
    // The refusal is not remembered as the current stream: the next key frame is refused too,
    // and so are the delta frames between.
    expect(writer.push({ pts: 66_666, key: false, data: stream[1] })).toBe(false);
    expect(writer.push({ pts: 99_999, key: true, data: high[0] })).toBe(false);
    const closed = fake_media({ busy: true, open: false });
    expect(closed.writer.push({ pts: 0, key: true, data: stream[0] })).toBe(false);
    closed.source.readyState = "open";
    expect(closed.writer.push({ pts: 0, key: true, data: stream[0] })).toBe(true);
  });

  it("refuses a key frame without parameter sets, and everything once closed", () => {
    const { writer } = fake_media({ busy: true });
    const idr = stream[0].subarray(stream[0].length - 16); // tail of the IDR slice, no SPS
    expect(writer.push({ pts: 0, key: true, data: idr })).toBe(false);
    writer.push({ pts: 0, key: true, data: stream[0] });
    writer.close();
    expect(writer.backlog).toBe(0);
    expect(writer.push({ pts: 1, key: false, data: stream[1] })).toBe(false);
  });

  it("reports a key frame due after 30 s of media without one", () => {
    const { writer } = fake_media({ busy: true });
    writer.push({ pts: 0, key: true, data: stream[0] });
    for (let i = 1; i <= 310; i++) writer.push({ pts: i * 100_000, key: false, data: stream[1] });
    expect(writer.keyDue).toBe(true);
    writer.push({ pts: 311 * 100_000, key: true, data: stream[0] });
    expect(writer.keyDue).toBe(false);
  });
});

describe("Fmp4Writer with a buffer that finishes its appends", () => {
  beforeEach(() => {
    vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:live");
    vi.spyOn(URL, "revokeObjectURL").mockReturnValue();
  });
  afterEach(() => vi.restoreAllMocks());

  it("appends one item per finished update, then follows the live edge", () => {
    const { writer, buffer, video } = fake_media();
    writer.push({ pts: 0, key: true, data: stream[0] });
    writer.push({ pts: 33_333, key: false, data: stream[1] });
    expect(buffer.appended.map((q) => type_at(q, 0))).toEqual(["ftyp"]);
    expect(writer.backlog).toBe(2);
    buffer.finish();
    buffer.finish();
    expect(buffer.appended.map((q) => type_at(q, 0))).toEqual(["ftyp", "moof", "moof"]);
    expect(writer.backlog).toBe(0);
    // Played from 0 with 2 s buffered: more than 0.3 s behind, so playback jumps to 0.05 s
    // before the end and the paused element is told to play.
    buffer.bufferedEnd = 2;
    buffer.finish();
    expect(video.currentTime).toBeCloseTo(1.95, 6);
    expect(video.plays).toBe(1);
    // Close enough to the edge: it stays.
    video.currentTime = 1.8;
    buffer.bufferedEnd = 2.05;
    writer.push({ pts: 66_666, key: false, data: stream[2] });
    buffer.finish();
    expect(video.currentTime).toBe(1.8);
  });

  it("removes the media before a key frame more than 1 s behind once it spans more than 10 s", () => {
    const { writer, buffer, video } = fake_media();
    for (let i = 0; i <= 120; i++) {
      writer.push({ pts: i * 100_000, key: i === 0 || i === 106, data: i === 0 || i === 106 ? stream[0] : stream[1] });
      buffer.finish();
    }
    // The key frame of frame 106 starts at 33,333 µs + 105 × 100,000 µs.
    expect(writer.keys).toEqual([0, expect.closeTo(10.533333, 6)]);
    buffer.bufferedEnd = 12;
    buffer.finish();
    expect(video.currentTime).toBeCloseTo(11.95, 6);
    expect(writer.backlog).toBe(1);
    writer.push({ pts: 121 * 100_000, key: false, data: stream[1] });
    expect(buffer.removed).toEqual([[0, expect.closeTo(10.533333, 6)]]);
    expect(writer.keys).toEqual([expect.closeTo(10.533333, 6)]);
  });

  it("hands append failures and buffer errors to the error callback, but not once closed", () => {
    const { writer, buffer, errors } = fake_media();
    writer.push({ pts: 0, key: true, data: stream[0] });
    buffer.failAppend = true;
    buffer.finish();
    expect(errors).toHaveLength(1);
    expect((errors[0] as DOMException).name).toBe("QuotaExceededError");
    buffer.fail();
    expect(errors).toHaveLength(2);
    // A replaced writer: its buffer may still report the failure, which concerns nobody now.
    writer.close();
    buffer.fail();
    buffer.finish();
    expect(errors).toHaveLength(2);
  });

  it("reports the picture size with every accepted frame once the element has shown data", () => {
    const { writer, shown } = fake_media();
    writer.push({ pts: 0, key: true, data: stream[0] });
    expect(shown).toEqual([]);
    writer.shown = true;
    writer.push({ pts: 33_333, key: false, data: stream[1] });
    expect(shown).toEqual([[320, 240]]);
  });
});

describe("real encoder streams", () => {
  it.each([
    { profile: "baseline", width: 640, height: 360, want: 66 },
    { profile: "main", width: 854, height: 480, want: 77 },
    { profile: "high", width: 1920, height: 1080, want: 100 },
    { profile: "high422", width: 1280, height: 718, want: 122, pixFmt: "yuv422p" },
  ])("SPS of x264 $profile at $width x $height", ({ profile, width, height, want, pixFmt }) => {
    const [first] = encode_h264({ width, height, frames: 1, profile, pixFmt });
    expect(parse_sps(sps_of(first))).toMatchObject({ profile: want, width, height });
  }, 20_000);

  it("is accepted and decoded by ffprobe and ffmpeg", () => {
    const units = encode_h264({ width: 640, height: 360, frames: 45, profile: "baseline" });
    const init = init_segment(sps_of(units[0]), pps_of(units[0]));
    const parts = [init.bytes, ...units.map((au, i) => media_fragment(i + 1, i * 33_333.3, 33_333.3, is_key(au), au))];
    const dir = mkdtempSync(join(tmpdir(), "fmp4-"));
    try {
      const file = join(dir, "out.mp4");
      writeFileSync(file, Buffer.concat(parts));
      const probe = JSON.parse(
        execFileSync("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0", "-show_streams", "-of", "json", file]).toString(),
      );
      const s = probe.streams[0];
      expect([s.codec_name, s.profile, s.width, s.height, Number(s.nb_read_frames)]).toEqual(["h264", "Constrained Baseline", 640, 360, 45]);
      const decode = spawnSync("ffmpeg", ["-v", "error", "-i", file, "-f", "null", "-"]);
      expect([decode.status, decode.stderr.toString()]).toEqual([0, ""]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 30_000);
});

