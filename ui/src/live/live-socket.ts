import { Fmp4Writer } from "./fmp4-writer";
import { split_annexb } from "./mp4";

// The WebSocket road of the live view: H.264 access units arrive as binary messages and are decoded
// here, by the web view's video decoder onto the canvas or through fragmented MP4 into the video.
// Latency before smoothness: every frame is acknowledged, a backlog drops delta frames and asks
// for a key frame instead.

export type DecoderMode = "webcodecs" | "mse";

const BACKLOG = 8;
const KEY_REQUEST_GAP_MS = 1000;
const hex2 = (n: number) => n.toString(16).padStart(2, "0");

export interface LiveSocketCallbacks {
  control(text: string): void;
  shown(width: number, height: number): void;
  closed(code: number, reason: string, opened: boolean): void;
}

export interface SocketSurfaces {
  video: HTMLVideoElement;
  canvas: HTMLCanvasElement;
}

export interface ParsedFrame {
  pts: number;
  key: boolean;
  data: Uint8Array;
}

/** A binary message of the computer: kind 1 = video, 64-bit pts, flags, Annex B; else null. */
export function parse_frame(bytes: Uint8Array): ParsedFrame | null {
  if (bytes.length < 11 || bytes[0] !== 1) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const pts = Number(view.getBigUint64(1));
  return { pts, key: (bytes[9] & 1) === 1, data: bytes.subarray(10) };
}

/** "avc1.PPCCLL" from the first SPS of an access unit, or "" without one. */
export function codec_of(accessUnit: Uint8Array): string {
  const sps = split_annexb(accessUnit).find((n) => n.type === 7 && n.data.length >= 4);
  return sps ? `avc1.${hex2(sps.data[1])}${hex2(sps.data[2])}${hex2(sps.data[3])}` : "";
}

export class LiveSocket {
  readonly ws: WebSocket;
  readonly canvas: HTMLCanvasElement;
  readonly videoEl: HTMLVideoElement;
  mse: Fmp4Writer | null = null;
  decoder: VideoDecoder | null = null;
  codec = "";
  needKey = true;
  lastKeyRequest = 0;
  opened = false;
  closed = false;
  bytes = 0;
  frames = 0;

  constructor(url: string, surfaces: SocketSurfaces, readonly mode: DecoderMode, private readonly callbacks: LiveSocketCallbacks) {
    this.canvas = surfaces.canvas;
    this.videoEl = surfaces.video;
    if (mode === "mse") this.mse = this.new_writer();
    this.ws = new WebSocket(url);
    this.ws.binaryType = "arraybuffer";
    this.ws.onopen = () => {
      this.opened = true;
    };
    this.ws.onmessage = (e) => {
      if (typeof e.data === "string") this.callbacks.control(e.data);
      else this.video(new Uint8Array(e.data as ArrayBuffer));
    };
    this.ws.onclose = (e) => {
      if (this.closed) return;
      this.closed = true;
      this.stop_decoder();
      this.mse?.close();
      this.callbacks.closed(e.code, e.reason, this.opened);
    };
  }

  private new_writer(): Fmp4Writer {
    return new Fmp4Writer(
      this.videoEl,
      (w, h) => {
        this.frames++;
        this.callbacks.shown(w, h);
      },
      () => this.restart(),
    );
  }

  /** Sends the message while the socket is open; answers whether it went. */
  send(message: unknown): boolean {
    if (this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(message));
    return true;
  }

  close(): void {
    this.closed = true;
    this.stop_decoder();
    this.mse?.close();
    this.ws.close(1000);
  }

  askKey(): void {
    const now = performance.now();
    if (this.lastKeyRequest && now - this.lastKeyRequest < KEY_REQUEST_GAP_MS) return;
    this.lastKeyRequest = now;
    this.send({ t: "keyframe" });
  }

  video(bytes: Uint8Array): void {
    const frame = parse_frame(bytes);
    if (!frame) return;
    this.send({ t: "ack", pts: frame.pts });
    this.bytes += bytes.length;
    if (this.needKey && !frame.key) return this.askKey();
    if (this.mode === "mse") return this.to_writer(frame);
    if (!frame.key && this.decoder && this.decoder.decodeQueueSize > BACKLOG) {
      this.needKey = true;
      return this.askKey();
    }
    if (frame.key) {
      const codec = codec_of(frame.data);
      if ((codec && codec !== this.codec) || !this.decoder) this.start_decoder(codec || this.codec);
      if (!this.decoder) return;
      this.needKey = false;
    }
    try {
      this.decoder!.decode(new EncodedVideoChunk({ type: frame.key ? "key" : "delta", timestamp: frame.pts, data: frame.data }));
    } catch {
      this.restart();
    }
  }

  private to_writer(frame: ParsedFrame): void {
    const writer = this.mse;
    if (!writer) return;
    if (!frame.key && writer.backlog > BACKLOG) {
      this.needKey = true;
      return this.askKey();
    }
    if (writer.push(frame)) this.needKey = false;
    else this.askKey();
    if (writer.keyDue) this.askKey();
  }

  private start_decoder(codec: string): void {
    this.stop_decoder();
    if (!codec) return;
    try {
      const decoder = new VideoDecoder({
        output: (frame) => {
          if (this.closed) return frame.close();
          const { displayWidth: w, displayHeight: h } = frame;
          if (this.canvas.width !== w || this.canvas.height !== h) {
            this.canvas.width = w;
            this.canvas.height = h;
          }
          this.canvas.getContext("2d")?.drawImage(frame, 0, 0, w, h);
          frame.close();
          this.frames++;
          this.callbacks.shown(w, h);
        },
        error: () => this.restart(),
      });
      decoder.configure({ codec, optimizeForLatency: true });
      this.decoder = decoder;
      this.codec = codec;
    } catch {
      this.decoder = null;
    }
  }

  private stop_decoder(): void {
    const decoder = this.decoder;
    this.decoder = null;
    if (decoder && decoder.state !== "closed") {
      try {
        decoder.close();
      } catch {
        // already closed by an error
      }
    }
  }

  restart(): void {
    if (this.mode === "mse" && !this.closed) {
      this.mse?.close();
      this.mse = this.new_writer();
    }
    this.stop_decoder();
    this.codec = "";
    this.needKey = true;
    this.askKey();
  }
}
