import { execFileSync } from "node:child_process";
import { split_annexb } from "./mp4";

// Test fixture: a real encoder's Annex B stream, cut into access units at the delimiters x264
// writes in front of every frame.

export interface EncodeOptions {
  width: number;
  height: number;
  frames: number;
  profile: string;
  pixFmt?: string;
}

export function encode_h264({ width, height, frames, profile, pixFmt = "yuv420p" }: EncodeOptions): Uint8Array[] {
  const out = execFileSync(
    "ffmpeg",
    [
      "-v", "error", "-f", "lavfi", "-i", `testsrc2=size=${width}x${height}:rate=30`, "-frames:v", String(frames),
      "-c:v", "libx264", "-profile:v", profile, "-pix_fmt", pixFmt, "-preset", profile === "baseline" ? "ultrafast" : "veryfast", "-tune", "zerolatency",
      "-g", "10", "-x264-params", "aud=1", "-f", "h264", "-",
    ],
    { maxBuffer: 256 * 1024 * 1024 },
  );
  const bytes = new Uint8Array(out.buffer, out.byteOffset, out.byteLength);
  const starts: number[] = [];
  for (let i = 0; i + 4 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 0 && bytes[i + 3] === 1 && (bytes[i + 4] & 0x1f) === 9) starts.push(i);
  }
  return starts.map((s, k) => bytes.subarray(s, starts[k + 1] ?? bytes.length));
}

export const is_key = (au: Uint8Array) => split_annexb(au).some((n) => n.type === 5);
export const sps_of = (au: Uint8Array) => split_annexb(au).find((n) => n.type === 7)!.data;
export const pps_of = (au: Uint8Array) => split_annexb(au).find((n) => n.type === 8)!.data;
