// H.264 Annex B parsing and the ISO BMFF boxes of a fragmented MP4 stream: pure byte work, no DOM,
// so the box layout can be checked byte for byte and against an independent reader.

export interface Nal {
  type: number;
  data: Uint8Array;
}

/** NAL units behind 00 00 01 or 00 00 00 01 start codes; the type is the low 5 bits of the first byte. */
export function split_annexb(bytes: Uint8Array): Nal[] {
  const starts: { at: number; code: number }[] = [];
  for (let i = 0; i + 2 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      const four = i > 0 && bytes[i - 1] === 0;
      starts.push({ at: i + 3, code: four ? i - 1 : i });
      i += 2;
    }
  }
  const out: Nal[] = [];
  for (let k = 0; k < starts.length; k++) {
    const end = k + 1 < starts.length ? starts[k + 1].code : bytes.length;
    const data = bytes.subarray(starts[k].at, Math.max(starts[k].at, end));
    out.push({ type: data.length > 0 ? data[0] & 0x1f : 0, data });
  }
  return out;
}

export interface SpsInfo {
  profile: number;
  compat: number;
  level: number;
  width: number;
  height: number;
}

const HIGH_PROFILES = new Set([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135]);

class BitReader {
  private pos = 0;
  constructor(private readonly bytes: Uint8Array) {}

  bit(): number {
    const byte = this.pos >> 3;
    if (byte >= this.bytes.length) throw new Error("SPS too short");
    const value = (this.bytes[byte] >> (7 - (this.pos & 7))) & 1;
    this.pos++;
    return value;
  }

  bits(n: number): number {
    let value = 0;
    for (let i = 0; i < n; i++) value = value * 2 + this.bit();
    return value;
  }

  ue(): number {
    let zeros = 0;
    while (this.bit() === 0) {
      zeros++;
      if (zeros > 31) throw new Error("bad Exp-Golomb code");
    }
    return 2 ** zeros - 1 + this.bits(zeros);
  }

  se(): number {
    const k = this.ue();
    return k % 2 === 1 ? (k + 1) / 2 : -k / 2;
  }
}

/** The payload without emulation-prevention bytes (a 03 that follows two 00 bytes of the input). */
function unescape_rbsp(bytes: Uint8Array): Uint8Array {
  const out = new Uint8Array(bytes.length);
  let n = 0;
  for (let i = 0; i < bytes.length; i++) {
    if (bytes[i] === 3 && i >= 2 && bytes[i - 1] === 0 && bytes[i - 2] === 0) continue;
    out[n++] = bytes[i];
  }
  return out.subarray(0, n);
}

/** Profile, level and the cropped picture size of a sequence parameter set NAL unit. */
export function parse_sps(nal: Uint8Array): SpsInfo {
  const r = new BitReader(unescape_rbsp(nal.subarray(1)));
  const profile = r.bits(8);
  const compat = r.bits(8);
  const level = r.bits(8);
  r.ue(); // seq_parameter_set_id
  let chroma = 1;
  if (HIGH_PROFILES.has(profile)) {
    chroma = r.ue();
    if (chroma === 3) r.bit();
    r.ue();
    r.ue();
    r.bit();
    if (r.bit()) {
      const lists = chroma === 3 ? 12 : 8;
      for (let i = 0; i < lists; i++) {
        if (!r.bit()) continue;
        const size = i < 6 ? 16 : 64;
        let last = 8;
        let next = 8;
        for (let j = 0; j < size && next !== 0; j++) {
          next = (last + r.se() + 256) % 256;
          if (next !== 0) last = next;
        }
      }
    }
  }
  r.ue(); // log2_max_frame_num
  const pocType = r.ue();
  if (pocType === 0) r.ue();
  else if (pocType === 1) {
    r.bit();
    r.se();
    r.se();
    const count = r.ue();
    for (let i = 0; i < count; i++) r.se();
  }
  r.ue(); // max_num_ref_frames
  r.bit();
  const widthMbs = r.ue() + 1;
  const heightUnits = r.ue() + 1;
  const frameMbsOnly = r.bit();
  if (!frameMbsOnly) r.bit();
  r.bit();
  let left = 0;
  let right = 0;
  let top = 0;
  let bottom = 0;
  if (r.bit()) {
    left = r.ue();
    right = r.ue();
    top = r.ue();
    bottom = r.ue();
  }
  const cropX = chroma === 1 || chroma === 2 ? 2 : 1;
  const cropY = (chroma === 0 ? 1 : chroma === 1 ? 2 : 1) * (2 - frameMbsOnly);
  return {
    profile,
    compat,
    level,
    width: 16 * widthMbs - cropX * (left + right),
    height: 16 * (2 - frameMbsOnly) * heightUnits - cropY * (top + bottom),
  };
}

const hex2 = (n: number) => n.toString(16).padStart(2, "0");

export function codec_string(profile: number, compat: number, level: number): string {
  return `avc1.${hex2(profile)}${hex2(compat)}${hex2(level)}`;
}

// ---- box writing ----

type Part = Uint8Array | number[];

function concat(parts: Part[]): Uint8Array {
  const total = parts.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const u16 = (n: number) => [(n >>> 8) & 0xff, n & 0xff];
const u32 = (n: number) => [(n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];
const u64 = (n: number) => [...u32(Math.floor(n / 2 ** 32)), ...u32(n % 2 ** 32)];
const zeros = (n: number) => new Array<number>(n).fill(0);
const ascii = (s: string) => Array.from(s, (c) => c.charCodeAt(0));

function box(type: string, ...parts: Part[]): Uint8Array {
  const body = concat(parts);
  return concat([u32(body.length + 8), ascii(type), body]);
}

function full_box(type: string, version: number, flags: number, ...parts: Part[]): Uint8Array {
  return box(type, [version, (flags >>> 16) & 0xff, (flags >>> 8) & 0xff, flags & 0xff], ...parts);
}

const UNITY = [0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000].flatMap(u32);

export interface InitSegment {
  bytes: Uint8Array;
  info: SpsInfo;
  codec: string;
}

/** ftyp + moov for one H.264 track in microseconds; throws when the SPS cannot be parsed. */
export function init_segment(sps: Uint8Array, pps: Uint8Array): InitSegment {
  const info = parse_sps(sps);
  const { width, height } = info;
  const ftyp = box("ftyp", ascii("isom"), u32(512), ascii("isom"), ascii("iso6"), ascii("avc1"), ascii("mp41"));
  const mvhd = full_box("mvhd", 0, 0, u32(0), u32(0), u32(1000), u32(0), u32(0x00010000), u16(0x0100), zeros(10), UNITY, zeros(24), u32(2));
  const tkhd = full_box(
    "tkhd", 0, 3,
    u32(0), u32(0), u32(1), zeros(4), u32(0), zeros(8), u16(0), u16(0), u16(0), zeros(2), UNITY,
    u32(width * 65536), u32(height * 65536),
  );
  const mdhd = full_box("mdhd", 0, 0, u32(0), u32(0), u32(1_000_000), u32(0), u16(0x55c4), u16(0));
  const hdlr = full_box("hdlr", 0, 0, u32(0), ascii("vide"), zeros(12), ascii("qel"), [0]);
  const vmhd = full_box("vmhd", 0, 1, zeros(8));
  const dinf = box("dinf", full_box("dref", 0, 0, u32(1), full_box("url ", 0, 1)));
  const avcC = box(
    "avcC",
    [1, info.profile, info.compat, info.level, 0xff, 0xe1],
    u16(sps.length), sps, [1], u16(pps.length), pps,
  );
  const avc1 = box(
    "avc1",
    zeros(6), u16(1), zeros(16), u16(width), u16(height), u32(0x00480000), u32(0x00480000), u32(0), u16(1),
    zeros(32), u16(0x0018), u16(0xffff), avcC,
  );
  const stbl = box(
    "stbl",
    full_box("stsd", 0, 0, u32(1), avc1),
    full_box("stts", 0, 0, u32(0)),
    full_box("stsc", 0, 0, u32(0)),
    full_box("stsz", 0, 0, u32(0), u32(0)),
    full_box("stco", 0, 0, u32(0)),
  );
  const minf = box("minf", vmhd, dinf, stbl);
  const trak = box("trak", tkhd, box("mdia", mdhd, hdlr, minf));
  const mvex = box("mvex", full_box("trex", 0, 0, u32(1), u32(1), u32(0), u32(0), u32(0)));
  const moov = box("moov", mvhd, trak, mvex);
  return { bytes: concat([ftyp, moov]), info, codec: codec_string(info.profile, info.compat, info.level) };
}

/** moof + mdat of one access unit; parameter sets and delimiters stay out of the sample. */
export function media_fragment(sequence: number, decodeTime: number, duration: number, key: boolean, accessUnit: Uint8Array): Uint8Array {
  const samples: Part[] = [];
  for (const nal of split_annexb(accessUnit)) {
    if (nal.data.length === 0 || nal.type === 7 || nal.type === 8 || nal.type === 9) continue;
    samples.push(u32(nal.data.length), nal.data);
  }
  const mdatBody = concat(samples);
  const make_moof = (dataOffset: number) =>
    box(
      "moof",
      full_box("mfhd", 0, 0, u32(sequence)),
      box(
        "traf",
        full_box("tfhd", 0, 0x020000, u32(1)),
        full_box("tfdt", 1, 0, u64(Math.floor(decodeTime))),
        full_box("trun", 0, 0x000701, u32(1), u32(dataOffset), u32(Math.floor(duration)), u32(mdatBody.length), u32(key ? 0x02000000 : 0x01010000)),
      ),
    );
  const size = make_moof(0).length;
  return concat([make_moof(size + 8), box("mdat", mdatBody)]);
}
