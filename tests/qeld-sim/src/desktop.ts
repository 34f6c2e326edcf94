import { spawn, type ChildProcessByStdio } from "node:child_process";
import type { Readable, Writable } from "node:stream";

// The simulated desktop: a test pattern a page can check pixel by pixel, encoded live by a real
// H.264 encoder (ffmpeg with libx264: Baseline, short GOP, zero latency).
//
// The picture is one solid colour (the colour code) with a band of COUNTER_BITS cells along the top,
// white for a set bit and black for a clear one, giving the frame number most significant bit first.

export const COUNTER_BITS = 16;

export interface Rgb {
  r: number;
  g: number;
  b: number;
}

function yuv({ r, g, b }: Rgb): [number, number, number] {
  const y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
  const u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
  const v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
  return [Math.round(y), Math.round(u), Math.round(v)];
}

/** Renders pattern frames as planar YUV 4:2:0; only the counter band changes between frames. */
export class Pattern {
  private readonly base: Buffer;
  constructor(readonly width: number, readonly height: number, colour: Rgb) {
    const [y, u, v] = yuv(colour);
    const luma = width * height;
    this.base = Buffer.alloc((luma * 3) / 2);
    this.base.fill(y, 0, luma);
    this.base.fill(u, luma, luma + luma / 4);
    this.base.fill(v, luma + luma / 4);
    // The counter cells are grey in chroma so only their brightness carries the bits.
    for (let row = 0; row < this.band / 2; row++) {
      this.base.fill(128, luma + row * (width / 2), luma + (row + 1) * (width / 2));
      this.base.fill(128, luma + luma / 4 + row * (width / 2), luma + luma / 4 + (row + 1) * (width / 2));
    }
  }

  /** Height of the counter band: an even number of rows, an eighth of the picture. */
  get band(): number {
    return Math.max(2, Math.floor(this.height / 16) * 2);
  }

  frame(counter: number): Buffer {
    const out = Buffer.from(this.base);
    const cell = this.width / COUNTER_BITS;
    const row = Buffer.alloc(this.width);
    for (let bit = 0; bit < COUNTER_BITS; bit++) {
      const on = (counter >> (COUNTER_BITS - 1 - bit)) & 1;
      row.fill(on ? 235 : 16, Math.round(bit * cell), Math.round((bit + 1) * cell));
    }
    for (let y = 0; y < this.band; y++) row.copy(out, y * this.width);
    return out;
  }
}

export interface AccessUnit {
  pts: number;
  key: boolean;
  data: Buffer;
}

function nal_types(au: Buffer): number[] {
  const types: number[] = [];
  for (let i = 0; i + 3 < au.length; i++) {
    if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1) {
      types.push(au[i + 3] & 0x1f);
      i += 2;
    }
  }
  return types;
}

/** Position of the next access unit delimiter (00 00 00 01 09) at or after `from`, or -1. */
function next_delimiter(buf: Buffer, from: number): number {
  for (let i = from; i + 4 < buf.length; i++) {
    if (buf[i] === 0 && buf[i + 1] === 0 && buf[i + 2] === 0 && buf[i + 3] === 1 && (buf[i + 4] & 0x1f) === 9) return i;
  }
  return -1;
}

type EncoderProcess = ChildProcessByStdio<Writable, Readable, null>;

function encoder_args({ width, height, fps, gop, bitrateKbps }: EncoderOptions): string[] {
  return [
    "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", `${width}x${height}`, "-r", String(fps), "-i", "pipe:0",
    "-c:v", "libx264", "-profile:v", "baseline", "-preset", "ultrafast", "-tune", "zerolatency",
    "-g", String(gop), "-b:v", `${bitrateKbps}k`, "-x264-params", "aud=1:repeat-headers=1", "-flush_packets", "1",
    // The priming frame is frame 0; the first frame of the stream proper must be a key frame too.
    "-force_key_frames", "expr:eq(n,1)",
    "-f", "h264", "pipe:1",
  ];
}

// Starting ffmpeg takes a good fraction of a second on a busy machine, too slow for a key frame on
// request; so one started process per encoder setting waits, ready to take over. ffmpeg opens its
// input, filters and encoder only once the first frame arrives, which costs another few hundred
// milliseconds; so the waiting process is primed with one frame whose output is thrown away.
const spares = new Map<string, EncoderProcess>();

function start_process(options: EncoderOptions): EncoderProcess {
  const child = spawn("ffmpeg", encoder_args(options), { stdio: ["pipe", "pipe", "inherit"] });
  child.stdin.on("error", () => {});
  child.on("error", () => {});
  child.stdin.write(new Pattern(options.width, options.height, options.colour).frame(0));
  return child;
}

/** Makes sure a started encoder for these settings is waiting. */
export function warm_encoder(options: EncoderOptions): void {
  const key = encoder_args(options).join(" ");
  const spare = spares.get(key);
  if (!spare || spare.exitCode !== null || spare.signalCode !== null) spares.set(key, start_process(options));
}

function take_encoder_process(options: EncoderOptions): EncoderProcess {
  const key = encoder_args(options).join(" ");
  let child = spares.get(key);
  spares.delete(key);
  if (!child || child.exitCode !== null || child.signalCode !== null) child = start_process(options);
  return child;
}

/** Ends the waiting encoders (when the simulated daemon stops). */
export function stop_spare_encoders(): void {
  for (const child of spares.values()) child.kill("SIGKILL");
  spares.clear();
}

export interface EncoderOptions {
  width: number;
  height: number;
  fps: number;
  colour: Rgb;
  /** Frames between key frames. */
  gop: number;
  bitrateKbps: number;
}

/**
 * One ffmpeg process fed with raw frames at the frame rate; every access unit it writes comes back
 * with the presentation time of the frame it encodes. A key frame on request restarts the encoder,
 * whose first frame is always one.
 */
export class LiveEncoder {
  private child: EncoderProcess | null = null;
  private pending = Buffer.alloc(0);
  private queuedPts: number[] = [];
  private timer: NodeJS.Timeout | null = null;
  private pattern: Pattern;
  private readonly started = process.hrtime.bigint();
  /** The next access unit out encodes the priming frame. */
  private priming = true;
  counter = 0;
  stopped = false;

  constructor(private options: EncoderOptions, private readonly onUnit: (unit: AccessUnit) => void) {
    this.pattern = new Pattern(options.width, options.height, options.colour);
    this.timer = setInterval(() => this.tick(), 1000 / options.fps);
    this.spawn();
  }

  get size(): { width: number; height: number } {
    return { width: this.options.width, height: this.options.height };
  }

  private now_us(): number {
    return Number((process.hrtime.bigint() - this.started) / 1000n);
  }

  private spawn(): void {
    const child = take_encoder_process(this.options);
    child.stdout.on("data", (chunk: Buffer) => {
      if (this.child === child) this.take(chunk);
    });
    this.child = child;
    this.pending = Buffer.alloc(0);
    this.queuedPts = [];
    this.priming = true;
    // The new process's first frame goes in now, not a frame interval later; the next waiting
    // process starts after it, not in its way.
    if (this.timer) {
      clearInterval(this.timer);
      this.timer = setInterval(() => this.tick(), 1000 / this.options.fps);
    }
    this.tick();
    const options = this.options;
    setImmediate(() => {
      if (!this.stopped) warm_encoder(options);
    });
  }

  /** Cuts complete access units off the output: each runs up to the next delimiter. */
  private take(chunk: Buffer): void {
    this.pending = Buffer.concat([this.pending, chunk]);
    for (;;) {
      const first = next_delimiter(this.pending, 0);
      if (first < 0) return;
      const second = next_delimiter(this.pending, first + 5);
      if (second < 0) {
        if (first > 0) this.pending = this.pending.subarray(first);
        return;
      }
      this.emit(this.pending.subarray(first, second));
      this.pending = this.pending.subarray(second);
    }
  }

  private emit(data: Buffer): void {
    if (this.priming) {
      this.priming = false;
      return;
    }
    const pts = this.queuedPts.shift() ?? this.now_us();
    if (this.stopped) return;
    this.onUnit({ pts, key: nal_types(data).includes(5), data: Buffer.from(data) });
  }

  private tick(): void {
    if (!this.child || this.stopped) return;
    this.queuedPts.push(this.now_us());
    this.child.stdin.write(this.pattern.frame(this.counter++ & 0xffff));
  }

  /** Starts a fresh encoder so the next frame out is a key frame. */
  keyframe(): void {
    this.restart(this.options);
  }

  resize(width: number, height: number): void {
    if (width === this.options.width && height === this.options.height) return;
    this.restart({ ...this.options, width, height });
  }

  private restart(options: EncoderOptions): void {
    if (this.stopped) return;
    this.kill();
    this.options = options;
    this.pattern = new Pattern(options.width, options.height, options.colour);
    this.spawn();
  }

  private kill(): void {
    const child = this.child;
    this.child = null;
    if (!child) return;
    child.stdin.end();
    child.kill("SIGKILL");
  }

  stop(): void {
    this.stopped = true;
    if (this.timer) clearInterval(this.timer);
    this.kill();
  }
}

/** One still picture of the pattern as JPEG, for the screen snapshot. */
export function snapshot_jpeg(width: number, height: number, colour: Rgb, counter: number): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const child = spawn(
      "ffmpeg",
      ["-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", `${width}x${height}`, "-i", "pipe:0", "-frames:v", "1", "-f", "mjpeg", "-q:v", "5", "pipe:1"],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    const chunks: Buffer[] = [];
    child.stdout.on("data", (c: Buffer) => chunks.push(c));
    child.on("error", reject);
    child.on("close", (code) => (code === 0 ? resolve(Buffer.concat(chunks)) : reject(new Error(`ffmpeg exited with ${code}`))));
    child.stdin.end(new Pattern(width, height, colour).frame(counter));
  });
}
