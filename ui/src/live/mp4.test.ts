import { describe, expect, it } from "vitest";
import { codec_string, init_segment, media_fragment, parse_sps, split_annexb } from "./mp4";

/** Writes an SPS the way an encoder does, emulation prevention included. */
class SpsWriter {
  private bits: number[] = [];
  u(n: number, v: number) {
    for (let i = n - 1; i >= 0; i--) this.bits.push(Math.floor(v / 2 ** i) % 2);
    return this;
  }
  ue(v: number) {
    const len = Math.floor(Math.log2(v + 1));
    return this.u(len, 0).u(len + 1, v + 1);
  }
  se(v: number) {
    return this.ue(v > 0 ? 2 * v - 1 : -2 * v);
  }
  nal(): Uint8Array {
    const bits = [...this.bits, 1];
    while (bits.length % 8) bits.push(0);
    const raw: number[] = [];
    for (let i = 0; i < bits.length; i += 8) raw.push(bits.slice(i, i + 8).reduce((a, b) => a * 2 + b, 0));
    const out = [0x67];
    let zeros = 0;
    for (const b of raw) {
      if (zeros >= 2 && b <= 3) {
        out.push(3);
        zeros = 0;
      }
      out.push(b);
      zeros = b === 0 ? zeros + 1 : 0;
    }
    return Uint8Array.from(out);
  }
}

function high_1080p(): Uint8Array {
  return new SpsWriter()
    .u(8, 100).u(8, 0).u(8, 40).ue(0)
    .ue(1).ue(0).ue(0).u(1, 0).u(1, 0) // chroma 4:2:0, 8 bit, no scaling matrices
    .ue(0).ue(0).ue(0) // log2_max_frame_num, poc type 0 and its field
    .ue(1).u(1, 0).ue(119).ue(67).u(1, 1).u(1, 1)
    .u(1, 1).ue(0).ue(0).ue(0).ue(4)
    .nal();
}

const be32 = (b: Uint8Array, at: number) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
const type_at = (b: Uint8Array, at: number) => String.fromCharCode(...b.subarray(at + 4, at + 8));

/** The boxes of a byte range as a nested outline: "type:size" with children for containers. */
function outline(b: Uint8Array, from = 0, to = b.length): string[] {
  const containers = new Set(["moov", "trak", "mdia", "minf", "dinf", "stbl", "mvex", "moof", "traf"]);
  const out: string[] = [];
  for (let at = from; at < to; ) {
    const size = be32(b, at);
    const type = type_at(b, at);
    out.push(`${type}:${size}`);
    if (containers.has(type)) out.push(...outline(b, at + 8, at + size).map((s) => "  " + s));
    at += size;
  }
  return out;
}

const PPS = Uint8Array.from([0x68, 0xee, 0x3c, 0x80]);

describe("split_annexb", () => {
  it("finds units behind three- and four-byte start codes and leaves trailing zeros outside", () => {
    const bytes = Uint8Array.from([0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 0, 1, 0x65, 9]);
    const nals = split_annexb(bytes);
    expect(nals.map((n) => n.type)).toEqual([7, 8, 5]);
    expect(nals.map((n) => Array.from(n.data))).toEqual([[0x67, 1, 2], [0x68, 3, 0], [0x65, 9]]);
  });
});

describe("parse_sps", () => {
  it("reads a cropped 1920x1080 High profile SPS", () => {
    const info = parse_sps(high_1080p());
    expect(info).toEqual({ profile: 100, compat: 0, level: 40, width: 1920, height: 1080 });
    expect(codec_string(info.profile, info.compat, info.level)).toBe("avc1.640028");
  });

  it.each([
    // Baseline with picture order count type 1 and a left/right crop (unit 2 for 4:2:0).
    {
      name: "baseline poc 1",
      sps: new SpsWriter().u(8, 66).u(8, 0xc0).u(8, 30).ue(0).ue(0).ue(1).u(1, 0).se(-2).se(3).ue(2).se(1).se(-1)
        .ue(1).u(1, 0).ue(39).ue(29).u(1, 1).u(1, 1).u(1, 1).ue(1).ue(2).ue(0).ue(0).nal(),
      want: { profile: 66, compat: 0xc0, level: 30, width: 640 - 6, height: 480 },
    },
    // High 4:2:2 with scaling lists (one cut short by a zero scale) and field coding.
    {
      name: "high 4:2:2 interlaced, scaling lists",
      sps: (() => {
        const w = new SpsWriter().u(8, 122).u(8, 0).u(8, 41).ue(0).ue(2).ue(2).ue(2).u(1, 0).u(1, 1);
        w.u(1, 1).se(-8); // list 0 ends at once: the next scale is 0
        for (let i = 1; i < 6; i++) w.u(1, 0);
        w.u(1, 1);
        [1, 2, -3, 0, 5].forEach((d) => w.se(d));
        for (let i = 5; i < 64; i++) w.se(0);
        w.u(1, 0);
        return w.ue(0).ue(2).ue(1).u(1, 0).ue(119).ue(33).u(1, 0).u(1, 1).u(1, 1).u(1, 1).ue(0).ue(0).ue(0).ue(4).nal();
      })(),
      want: { profile: 122, compat: 0, level: 41, width: 1920, height: 16 * 2 * 34 - 2 * 4 },
    },
  ])("reads $name", ({ sps, want }) => {
    expect(parse_sps(sps)).toEqual(want);
  });

  it("fails on a short SPS and on an over-long Exp-Golomb code", () => {
    expect(() => parse_sps(Uint8Array.from([0x67, 66, 0]))).toThrow("SPS too short");
    expect(() => parse_sps(Uint8Array.from([0x67, 66, 0, 30, 0, 0, 0, 0, 0x80]))).toThrow("bad Exp-Golomb code");
  });
});

describe("boxes", () => {
  it("lays out the initialisation segment", () => {
    const sps = high_1080p();
    const { bytes, codec, info } = init_segment(sps, PPS);
    expect(codec).toBe("avc1.640028");
    expect(info.width).toBe(1920);
    const avcC = 8 + 6 + 2 + sps.length + 1 + 2 + PPS.length;
    const avc1 = 86 + avcC;
    const stbl = 8 + (16 + avc1) + 16 + 16 + 20 + 16;
    expect(outline(bytes)).toEqual([
      "ftyp:32",
      `moov:${8 + 108 + 8 + 92 + 8 + 32 + 36 + 8 + 20 + 36 + stbl + 8 + 32}`,
      "  mvhd:108",
      `  trak:${8 + 92 + 8 + 32 + 36 + 8 + 20 + 36 + stbl}`,
      "    tkhd:92",
      `    mdia:${8 + 32 + 36 + 8 + 20 + 36 + stbl}`,
      "      mdhd:32",
      "      hdlr:36",
      `      minf:${8 + 20 + 36 + stbl}`,
      "        vmhd:20",
      "        dinf:36",
      "          dref:28",
      `        stbl:${stbl}`,
      `          stsd:${16 + avc1}`,
      "          stts:16",
      "          stsc:16",
      "          stsz:20",
      "          stco:16",
      "  mvex:40",
      "    trex:32",
    ]);
    // tkhd width and height in 16.16 fixed point sit at the end of the box.
    const tkhd = 32 + 8 + 108 + 8;
    expect(type_at(bytes, tkhd)).toBe("tkhd");
    expect([be32(bytes, tkhd + 84), be32(bytes, tkhd + 88)]).toEqual([1920 * 65536, 1080 * 65536]);
    // avcC carries the parameter sets as they stood in the stream.
    const tail = bytes.subarray(bytes.length - 40 - 68 - (1 + 2 + PPS.length)); // before the empty tables and mvex
    expect(Array.from(tail.subarray(0, 3 + PPS.length))).toEqual([1, 0, PPS.length, ...PPS]);
  });

  it("writes one moof and mdat per frame without parameter sets or delimiters", () => {
    const au = Uint8Array.from([0, 0, 0, 1, 9, 0xf0, 0, 0, 0, 1, ...high_1080p(), 0, 0, 1, ...PPS, 0, 0, 1, 0x65, 1, 2, 3, 0, 0, 1, 0x06, 7]);
    const frag = media_fragment(7, 2 ** 33 + 0.5, 33333.3, true, au);
    expect(outline(frag)).toEqual(["moof:100", "  mfhd:16", "  traf:76", "    tfhd:16", "    tfdt:20", "    trun:32", "mdat:22"]);
    expect(be32(frag, 20)).toBe(7); // mfhd sequence
    expect([be32(frag, 60), be32(frag, 64)]).toEqual([2, 0]); // tfdt 64-bit, fraction dropped
    const trun = 68;
    expect(Array.from(frag.subarray(trun + 8, trun + 12))).toEqual([0, 0, 7, 1]);
    expect([be32(frag, trun + 12), be32(frag, trun + 16), be32(frag, trun + 20), be32(frag, trun + 24), be32(frag, trun + 28)])
      .toEqual([1, 100 + 8, 33333, 14, 0x02000000]);
    expect(Array.from(frag.subarray(108))).toEqual([0, 0, 0, 4, 0x65, 1, 2, 3, 0, 0, 0, 2, 0x06, 7]);
    const delta = media_fragment(8, 0, 1000, false, Uint8Array.from([0, 0, 1, 9, 0xf0, 0, 0, 1, ...PPS]));
    expect(be32(delta, 68 + 28)).toBe(0x01010000);
    expect(outline(delta).at(-1)).toBe("mdat:8");
  });
});
