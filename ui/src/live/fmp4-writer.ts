import { init_segment, media_fragment, split_annexb } from "./mp4";

// Wraps each received H.264 access unit into one fragmented MP4 fragment for a MediaSource, so a
// web view without a WebCodecs decoder still shows the WebSocket picture one frame behind.

export interface Frame {
  /** Presentation time in microseconds. */
  pts: number;
  key: boolean;
  /** Annex B access unit; a key frame carries its SPS and PPS. */
  data: Uint8Array;
}

type QueueItem = Uint8Array | { start: number; end: number };

const TIMESCALE = 1_000_000;
const FIRST_DURATION = TIMESCALE / 30;
const MIN_DURATION = 1_000;
const MAX_DURATION = 100_000;
const EDGE_LAG_S = 0.3;
const EDGE_TARGET_S = 0.05;
const TRIM_BEHIND_S = 1;
const TRIM_SPAN_S = 10;
const KEY_DUE_US = 30 * TIMESCALE;

const same = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((v, i) => v === b[i]);

export class Fmp4Writer {
  readonly source: MediaSource;
  buffer: SourceBuffer | null = null;
  queue: QueueItem[] = [];
  params: Uint8Array = new Uint8Array(0);
  codec = "";
  size = { width: 0, height: 0 };
  sequence = 0;
  time = 0;
  lastPts = -1;
  keys: number[] = [];
  shown = false;
  closed = false;
  private readonly url: string;
  private readonly onLoaded = () => {
    if (this.closed) return;
    this.shown = true;
    this.onShown(this.size.width, this.size.height);
  };

  constructor(
    private readonly video: HTMLVideoElement,
    private readonly onShown: (width: number, height: number) => void,
    private readonly onError: (error: unknown) => void,
    makeSource: () => MediaSource = () => new MediaSource(),
  ) {
    this.source = makeSource();
    video.srcObject = null;
    this.url = URL.createObjectURL(this.source);
    video.src = this.url;
    video.addEventListener("loadeddata", this.onLoaded);
  }

  get backlog(): number {
    return this.queue.length;
  }

  get keyDue(): boolean {
    const last = this.keys.length ? this.keys[this.keys.length - 1] : 0;
    return this.time - last * TIMESCALE > KEY_DUE_US;
  }

  push(frame: Frame): boolean {
    if (this.closed) return false;
    if (frame.key) {
      let sps: Uint8Array | undefined;
      let pps: Uint8Array | undefined;
      for (const nal of split_annexb(frame.data)) {
        if (nal.type === 7 && !sps) sps = nal.data;
        if (nal.type === 8 && !pps) pps = nal.data;
      }
      if (!sps || !pps) return false;
      const signature = new Uint8Array(sps.length + 1 + pps.length);
      signature.set(sps);
      signature.set(pps, sps.length + 1);
      if (!same(signature, this.params)) {
        let init;
        try {
          init = init_segment(sps, pps);
        } catch {
          return false;
        }
        // Stored before it is known that the buffer can take it: every refusal below forgets it
        // again, or the next key frame with these parameter sets would go out without its init
        // segment against the old decoder configuration.
        this.params = signature;
        if (!this.ready_for(init.codec)) return false;
        this.size = { width: init.info.width, height: init.info.height };
        this.queue.push(init.bytes);
      }
    } else if (this.params.length === 0) {
      return false;
    }
    let duration = FIRST_DURATION;
    if (this.lastPts >= 0) duration = Math.min(MAX_DURATION, Math.max(MIN_DURATION, frame.pts - this.lastPts));
    this.lastPts = frame.pts;
    if (frame.key) this.keys.push(this.time / TIMESCALE);
    this.queue.push(media_fragment(++this.sequence, this.time, duration, frame.key, frame.data));
    this.time += duration;
    this.pump();
    if (this.shown) this.onShown(this.size.width, this.size.height);
    return true;
  }

  private ready_for(codec: string): boolean {
    const type = `video/mp4; codecs="${codec}"`;
    const refuse = () => {
      this.params = new Uint8Array(0);
      return false;
    };
    if (this.buffer) {
      if (codec === this.codec) return true;
      // A buffer in the middle of an append cannot change its type; the refused frame brings a
      // key frame request, and by then the buffer has drained.
      if (typeof this.buffer.changeType !== "function" || this.buffer.updating) return refuse();
      try {
        this.buffer.changeType(type);
      } catch {
        return refuse();
      }
      this.codec = codec;
      return true;
    }
    if (this.source.readyState !== "open") return refuse();
    try {
      this.buffer = this.source.addSourceBuffer(type);
    } catch {
      return refuse();
    }
    this.codec = codec;
    this.buffer.mode = "segments";
    this.buffer.addEventListener("updateend", () => this.pump());
    // A replaced writer's buffer may still report the failure that replaced it.
    this.buffer.addEventListener("error", (e) => {
      if (!this.closed) this.onError(e);
    });
    return true;
  }

  private pump(): void {
    const buffer = this.buffer;
    if (!buffer || buffer.updating || this.closed) return;
    try {
      const item = this.queue.shift();
      if (item instanceof Uint8Array) buffer.appendBuffer(item as Uint8Array<ArrayBuffer>);
      else if (item) buffer.remove(item.start, item.end);
      else this.follow_live(buffer);
    } catch (error) {
      this.onError(error);
    }
  }

  private follow_live(buffer: SourceBuffer): void {
    const ranges = buffer.buffered;
    if (ranges.length === 0) return;
    const start = ranges.start(0);
    const end = ranges.end(ranges.length - 1);
    const video = this.video;
    if (end - video.currentTime > EDGE_LAG_S || video.currentTime < start) {
      video.currentTime = Math.max(start, end - EDGE_TARGET_S);
    }
    if (video.paused) video.play()?.catch(() => {});
    const position = video.currentTime;
    let key = -1;
    for (const k of this.keys) if (k <= position - TRIM_BEHIND_S) key = k;
    if (key >= 0 && key - start > TRIM_SPAN_S) {
      this.keys = this.keys.filter((k) => k >= key);
      this.queue.push({ start, end: key });
    }
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.queue = [];
    this.video.removeEventListener("loadeddata", this.onLoaded);
    this.video.removeAttribute("src");
    this.video.load();
    URL.revokeObjectURL(this.url);
  }
}
