import { useSyncExternalStore } from "react";
import { api_error, daemon_fetch, ApiError, UnauthorizedError } from "../daemon/client";
import { has_feature, type Health } from "../daemon/health";
import { HeldInput, attach_input, type InputMessage } from "./input";
import { LiveSocket, type DecoderMode } from "./live-socket";

// The live view engine: one for the whole application. It asks the computer for a stream session,
// receives the picture over a receive-only WebRTC connection or the WebSocket fallback, carries the
// user's input and tears everything down again. Every asynchronous step belongs to an attempt and
// does nothing once a newer attempt (or a disconnect) has replaced it.

export type LiveStatus = "idle" | "connecting" | "connected" | "error";
export type Transport = "WebRTC" | "WebSocket";
export type SoundState = "none" | "off" | "starting" | "on" | "unavailable" | "error";
export type Quality = "auto" | "high" | "low";

export interface StatsReadout {
  transport: Transport;
  kBps: number;
  fps: number;
  rttMs?: number;
  network?: "relay" | "Tailscale" | "LAN" | "Internet";
}

export interface LiveState {
  status: LiveStatus;
  detail: string;
  width: number;
  height: number;
  transport: Transport | null;
  element: "video" | "canvas" | null;
  control: boolean;
  kbps: number;
  loss: number;
  readout: StatsReadout | null;
  sound: SoundState;
  soundDetail: string;
}

export interface ConnectOptions {
  base: string;
  health?: Health;
  maxWidth: number;
  maxHeight: number;
  quality?: Quality;
  preferWebSocket?: boolean;
  control?: boolean;
  sessionId?: string;
}

export interface Surfaces {
  video: HTMLVideoElement;
  canvas: HTMLCanvasElement;
}

const INITIAL: LiveState = {
  status: "idle",
  detail: "",
  width: 0,
  height: 0,
  transport: null,
  element: null,
  control: false,
  kbps: 0,
  loss: 0,
  readout: null,
  sound: "none",
  soundDetail: "",
};

export const START_TIMEOUT_MS = 15_000;
export const FALLBACK_MS = 5_000;
export const PREFERRED_FALLBACK_MS = 1_000;
const ICE_WAIT_MS = 3_000;
const ICE_WAIT_NO_SERVERS_MS = 2_000;
const STATS_MS = 1_000;

export const TEXTS = {
  pair: "Pair this machine in Settings",
  update: "Update qeld on that computer to see its screen",
  noDesktop: "No desktop yet — it starts with the conversation's first turn",
  invalid: "Invalid live desktop answer from qeld.",
  noWebRtcAnswer: "qeld answered without WebRTC; update qeld on that computer",
  cannotPlay: "This system cannot play the live desktop (no WebRTC or H.264 playback in the webview)",
  timeout: "The live view did not start. Is the computer reachable from here?",
  webrtcUnreachable: "The computer could not be reached over WebRTC",
  unreachable: "The computer could not be reached over WebRTC or the WebSocket fallback",
  lost: "The live view connection was lost",
  ended: "The computer ended the live view",
  disconnected: "Disconnected",
  connecting: "Connecting…",
  soundRefused: "That computer cannot share its sound.",
  pictureOnly: "Sound plays only over a direct (WebRTC) connection; this connection carries the picture only.",
  soundStopped: "The sound stopped.",
  autoplay: "Click the speaker to hear it again.",
};

/** Network label of a candidate address. */
export function network_label(address: string, relay = false): StatsReadout["network"] {
  if (relay) return "relay";
  const a = address.replace(/^\[|\]$/g, "").toLowerCase();
  const v4 = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(a);
  if (v4) {
    const [p, q] = [Number(v4[1]), Number(v4[2])];
    if (p === 100 && q >= 64 && q < 128) return "Tailscale";
    if (p === 10 || p === 127 || (p === 172 && q >= 16 && q < 32) || (p === 192 && q === 168) || (p === 169 && q === 254)) return "LAN";
    return "Internet";
  }
  if (a.startsWith("fd7a:115c:a1e0:")) return "Tailscale";
  if (["fe8", "fe9", "fea", "feb", "fc", "fd"].some((p) => a.startsWith(p)) || a === "::1") return "LAN";
  return "Internet";
}

/** The decoder mode this web view offers for WebSocket video. */
export function decoder_mode(): DecoderMode | null {
  if (typeof VideoDecoder === "function" && typeof EncodedVideoChunk === "function") return "webcodecs";
  if (typeof MediaSource === "function" && MediaSource.isTypeSupported('video/mp4; codecs="avc1.42e01f"')) return "mse";
  return null;
}

// Once per page: the media framework stays loaded for good once a decoder has been configured.
let decoderWarming = false;
function warm_decoder(): void {
  if (decoderWarming || typeof Worker !== "function") return;
  decoderWarming = true;
  new Worker(new URL("./warm-decoder.worker.ts", import.meta.url));
}

const has_webrtc = () => typeof RTCPeerConnection === "function";

function relay_only(): boolean {
  try {
    return localStorage.getItem("qel.liveRelayOnly") === "1";
  } catch {
    return false;
  }
}

type Json = Record<string, unknown>;
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const text = (v: unknown) => (typeof v === "string" ? v : "");
const message_of = (e: unknown) => (e instanceof Error ? e.message : String(e));

interface StreamAnswer {
  session: string;
  answer?: string;
  wsTicket?: string;
  audio?: { status: string; reason: string };
  width?: number;
  height?: number;
}

export class LiveView {
  private current: LiveState = INITIAL;
  private listeners = new Set<() => void>();
  attempt = 0;
  pc: RTCPeerConnection | null = null;
  ws: LiveSocket | null = null;
  surfaces: Surfaces | null = null;
  surface: HTMLElement | null = null;
  via: Transport | null = null;
  controlChannel: RTCDataChannel | null = null;
  session: { base: string; id: string } | null = null;
  input: RTCDataChannel | null = null;
  pointer: RTCDataChannel | null = null;
  held = new HeldInput();
  detachInput: (() => void) | null = null;
  statsTimer: ReturnType<typeof setInterval> | null = null;
  wantSound = false;

  // Per-attempt details.
  private startedAt = 0;
  private mode: DecoderMode | null = null;
  private startTimer: ReturnType<typeof setTimeout> | null = null;
  private fallbackTimer: ReturnType<typeof setTimeout> | null = null;
  private socketUrl = "";
  private preferSocket = false;
  private waitedLonger = false;
  private soundReady = false;
  private rttMs = 0;
  private controlOption = false;
  private remoteSdp = "";

  get state(): LiveState {
    return this.current;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(changes: Partial<LiveState>): void {
    this.current = { ...this.current, ...changes };
    for (const l of [...this.listeners]) l();
  }

  private reset(changes: Partial<LiveState>): void {
    this.current = INITIAL;
    this.set(changes);
  }

  private elapsed(): number {
    return Math.round(performance.now() - this.startedAt);
  }

  private is_current(attempt: number): boolean {
    return attempt === this.attempt;
  }

  // ---- connecting ----

  async connect(surfaces: Surfaces, options: ConnectOptions): Promise<void> {
    // A refusal is a failure like any other: a view that was running stops with it.
    const refusal = !options.base ? TEXTS.pair : options.health && !has_feature(options.health, "stream") ? TEXTS.update : "";
    if (refusal) {
      this.end_attempt();
      return this.reset({ status: "error", detail: refusal });
    }
    this.disconnect(true);
    const attempt = ++this.attempt;
    this.startedAt = performance.now();
    this.reset({ status: "connecting", detail: TEXTS.connecting });
    // Armed before the first request, so a computer that never answers one fails the attempt too.
    this.arm_start_timeout(attempt);
    this.surfaces = surfaces;
    this.mode = decoder_mode();
    if (this.mode === "webcodecs") warm_decoder();
    this.socketUrl = "";
    this.preferSocket = false;
    this.waitedLonger = false;
    this.soundReady = false;
    this.rttMs = 0;
    this.controlOption = !!options.control;
    this.remoteSdp = "";
    const base = options.base;
    const webrtc = has_webrtc();

    let iceServers: RTCIceServer[] = [];
    if (webrtc && has_feature(options.health, "streamIce")) {
      try {
        iceServers = await this.fetch_ice(base);
      } catch (error) {
        return this.fail(attempt, message_of(error));
      }
      if (!this.is_current(attempt)) return;
    }

    let pc: RTCPeerConnection | null = null;
    if (webrtc) {
      try {
        pc = this.new_peer(iceServers);
      } catch (error) {
        if (!this.mode) return this.fail(attempt, message_of(error));
        console.warn(`live: WebRTC is unavailable here (${message_of(error)}), using the WebSocket`);
      }
    }
    this.pc = pc;
    if (!pc && !this.mode) return this.fail(attempt, TEXTS.cannotPlay);
    const soundPossible = !!pc && has_feature(options.health, "streamAudio");
    // The start budget runs from here, once the ICE servers are in: a slow answer to them must not
    // eat into the time the fallbacks after the offer are given.
    this.arm_start_timeout(attempt);

    surfaces.video.onloadeddata = surfaces.video.onresize = () => {
      if (!this.is_current(attempt)) return;
      if (!this.via && this.pc) this.choose(attempt, "WebRTC");
      if (this.via === "WebRTC") this.shown(attempt, surfaces.video.videoWidth, surfaces.video.videoHeight);
    };

    let offer = "";
    if (pc) {
      pc.onconnectionstatechange = () => this.on_pc_state(attempt, pc);
      pc.ontrack = (e) => {
        if (!this.is_current(attempt) || this.pc !== pc) return;
        this.on_track(surfaces.video, e);
      };
      try {
        offer = await this.make_offer(attempt, pc, surfaces, soundPossible, iceServers.length > 0);
      } catch (error) {
        if (!this.is_current(attempt)) return;
        if (!this.mode) return this.fail(attempt, message_of(error));
        console.warn(`live: WebRTC is unavailable here (${message_of(error)}), using the WebSocket`);
        this.drop_webrtc();
        this.controlChannel = null;
        offer = "";
      }
      if (!this.is_current(attempt)) return;
    }

    try {
      const soundRequested = soundPossible && offer !== "";
      const answer = await this.post_stream(base, offer, options, soundRequested);
      if (!this.is_current(attempt)) {
        this.delete_session(base, answer.session);
        return;
      }
      this.session = { base, id: answer.session };
      if (soundRequested) {
        if (answer.audio?.status === "ready") {
          this.soundReady = true;
          this.set({ sound: this.wantSound ? "starting" : "off", soundDetail: "" });
        } else {
          this.wantSound = false;
          this.set({ sound: "unavailable", soundDetail: answer.audio?.reason || TEXTS.soundRefused });
        }
      }
      console.info(`live: answered in ${this.elapsed()} ms, ${num(answer.width)}×${num(answer.height)}`);
      if (answer.wsTicket && this.mode) {
        this.socketUrl = this.socket_url(base, answer.session, answer.wsTicket);
        this.preferSocket = !!options.preferWebSocket && this.mode === "webcodecs";
        this.fallbackTimer = setTimeout(() => this.fallback_check(attempt), this.preferSocket ? PREFERRED_FALLBACK_MS : FALLBACK_MS);
      }
      if (!answer.answer || !this.pc) {
        if (this.socketUrl) return this.start_socket(attempt, false);
        return this.fail(attempt, TEXTS.noWebRtcAnswer);
      }
      this.remoteSdp = answer.answer;
      await this.pc.setRemoteDescription({ type: "answer", sdp: answer.answer });
    } catch (error) {
      if (!this.is_current(attempt)) return;
      this.fail(attempt, message_of(error));
    }
  }

  /** A peer connection with the computer's ICE servers, or with the defaults when it refuses them. */
  private new_peer(iceServers: RTCIceServer[]): RTCPeerConnection {
    if (iceServers.length) {
      try {
        return new RTCPeerConnection({ iceServers, iceTransportPolicy: relay_only() ? "relay" : "all" });
      } catch (error) {
        console.warn(`live: ICE servers refused (${message_of(error)}); host candidates only`);
      }
    }
    return new RTCPeerConnection();
  }

  private async fetch_ice(base: string): Promise<RTCIceServer[]> {
    try {
      const res = await daemon_fetch(base, `${base}/stream/ice`);
      if (!res.ok) return [];
      const body = (await res.json()) as Json;
      const list = Array.isArray(body.iceServers) ? body.iceServers : [];
      return list.filter((s): s is RTCIceServer => typeof s === "object" && s !== null && Array.isArray((s as Json).urls));
    } catch (error) {
      if (error instanceof UnauthorizedError) throw error;
      return [];
    }
  }

  private async make_offer(attempt: number, pc: RTCPeerConnection, surfaces: Surfaces, sound: boolean, servers: boolean): Promise<string> {
    pc.addTransceiver("video", { direction: "recvonly" });
    if (sound) pc.addTransceiver("audio", { direction: "recvonly" });
    const control = pc.createDataChannel("control", { ordered: true });
    this.input = pc.createDataChannel("input", { ordered: true });
    this.pointer = pc.createDataChannel("pointer", { ordered: false, maxRetransmits: 0 });
    this.controlChannel = control;
    control.onmessage = (e) => {
      if (this.is_current(attempt) && this.controlChannel === control) this.on_control(attempt, String(e.data));
    };
    control.onopen = () => {
      if (this.is_current(attempt) && this.soundReady && this.wantSound) this.send_audio(true);
    };
    this.use_surface(surfaces.video);
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise<void>((resolve) => {
      if (pc.iceGatheringState === "complete") return resolve();
      const timer = setTimeout(resolve, servers ? ICE_WAIT_MS : ICE_WAIT_NO_SERVERS_MS);
      pc.addEventListener("icegatheringstatechange", () => {
        if (pc.iceGatheringState === "complete") {
          clearTimeout(timer);
          resolve();
        }
      });
    });
    return pc.localDescription?.sdp ?? "";
  }

  private async post_stream(base: string, offer: string, options: ConnectOptions, audio: boolean): Promise<StreamAnswer> {
    const body: Json = { offer, maxWidth: options.maxWidth, maxHeight: options.maxHeight, quality: options.quality ?? "auto" };
    if (options.sessionId !== undefined) body.sessionId = options.sessionId;
    if (audio) body.audio = true;
    const res = await daemon_fetch(base, `${base}/stream`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (res.status < 200 || res.status > 299) {
      const error = await api_error(res);
      if (!error.code && (error.status === 404 || error.status === 405)) throw new Error(TEXTS.update);
      if (error.code === "no_desktop") throw new ApiError(TEXTS.noDesktop, error.status, error.code);
      throw error;
    }
    let answer: unknown;
    try {
      answer = await res.json();
    } catch {
      throw new Error(TEXTS.invalid);
    }
    const record = typeof answer === "object" && answer !== null ? (answer as Json) : {};
    if (typeof record.session !== "string" || record.session === "") throw new Error(TEXTS.invalid);
    const sound = typeof record.audio === "object" && record.audio !== null ? (record.audio as Json) : null;
    return {
      session: record.session,
      answer: typeof record.answer === "string" ? record.answer : undefined,
      wsTicket: typeof record.wsTicket === "string" ? record.wsTicket : undefined,
      audio: sound ? { status: text(sound.status), reason: text(sound.reason) } : undefined,
      width: num(record.width),
      height: num(record.height),
    };
  }

  private socket_url(base: string, session: string, ticket: string): string {
    const url = new URL(base.replace(/\/+$/, "") + "/stream/ws");
    url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
    url.search = new URLSearchParams({ session, ticket }).toString();
    return url.toString();
  }

  private delete_session(base: string, id: string): void {
    daemon_fetch(base, `${base}/stream/${encodeURIComponent(id)}`, { method: "DELETE" }).catch(() => {});
  }

  private arm_start_timeout(attempt: number): void {
    if (this.startTimer) clearTimeout(this.startTimer);
    this.startTimer = setTimeout(() => this.fail(attempt, TEXTS.timeout), START_TIMEOUT_MS);
  }

  private clear_timers(): void {
    if (this.startTimer) clearTimeout(this.startTimer);
    if (this.fallbackTimer) clearTimeout(this.fallbackTimer);
    this.startTimer = this.fallbackTimer = null;
  }

  /** Ends the current attempt: its late events do nothing, and everything it started goes. */
  private end_attempt(): void {
    this.attempt++;
    this.clear_timers();
    this.teardown();
  }

  private fail(attempt: number, detail: string): void {
    if (!this.is_current(attempt)) return;
    this.end_attempt();
    this.reset({ status: "error", detail });
  }

  private fallback_check(attempt: number): void {
    this.fallbackTimer = null;
    if (!this.is_current(attempt)) return;
    if (!this.preferSocket && this.pc?.connectionState === "connecting") {
      if (this.mode === "webcodecs") {
        console.info(`live: WebRTC still connecting after ${this.elapsed()} ms, racing the WebSocket`);
        return this.start_socket(attempt, true);
      }
      if (!this.waitedLonger) {
        this.waitedLonger = true;
        console.info(`live: WebRTC still connecting after ${this.elapsed()} ms, waiting longer`);
        this.fallbackTimer = setTimeout(() => this.fallback_check(attempt), FALLBACK_MS);
        return;
      }
    }
    this.start_socket(attempt, this.preferSocket);
  }

  private start_socket(attempt: number, alongside: boolean): void {
    if (!this.is_current(attempt) || this.via || this.ws || !this.surfaces || !this.mode || !this.socketUrl) return;
    if (alongside) {
      console.info(`live: WebSocket alongside WebRTC after ${this.elapsed()} ms (needed here last time)`);
    } else {
      console.info(`live: no WebRTC after ${this.elapsed()} ms, using the WebSocket`);
      this.drop_webrtc();
    }
    this.arm_start_timeout(attempt);
    const socket = new LiveSocket(this.socketUrl, this.surfaces, this.mode, {
      control: (message) => {
        if (this.is_current(attempt) && this.via === "WebSocket" && this.ws === socket) this.on_control(attempt, message);
      },
      shown: (width, height) => {
        if (!this.is_current(attempt) || this.ws !== socket) return;
        if (!this.via) this.choose(attempt, "WebSocket");
        if (this.via === "WebSocket") this.shown(attempt, width, height);
      },
      closed: (code, reason, opened) => {
        if (!this.is_current(attempt) || this.via === "WebRTC" || this.ws !== socket) return;
        if (opened) {
          if (code === 1000) {
            this.end_attempt();
            return this.reset({ status: "idle", detail: reason || TEXTS.disconnected });
          }
          return this.fail(attempt, TEXTS.lost);
        }
        this.ws = null;
        if (!this.pc) this.fail(attempt, TEXTS.unreachable);
      },
    });
    this.ws = socket;
  }

  private choose(attempt: number, carrier: Transport): void {
    if (this.via || !this.is_current(attempt)) return;
    this.via = carrier;
    if (this.fallbackTimer) clearTimeout(this.fallbackTimer);
    this.fallbackTimer = null;
    console.info(`live: ${carrier} carries the picture after ${this.elapsed()} ms`);
    if (carrier === "WebSocket" && this.soundReady) {
      this.soundReady = false;
      this.set({ sound: "unavailable", soundDetail: TEXTS.pictureOnly });
    }
    if (carrier === "WebRTC") {
      this.ws?.close();
      this.ws = null;
      return;
    }
    this.drop_webrtc();
    const surfaces = this.surfaces!;
    this.use_surface(this.mode === "mse" ? surfaces.video : surfaces.canvas);
    this.start_socket_stats(attempt);
  }

  private use_surface(element: HTMLVideoElement | HTMLCanvasElement): void {
    this.detachInput?.();
    this.surface = element;
    const dims =
      element instanceof HTMLVideoElement
        ? () => ({ width: element.videoWidth, height: element.videoHeight })
        : () => ({ width: element.width, height: element.height });
    this.detachInput = this.attachInput(element, dims);
  }

  private shown(attempt: number, width: number, height: number): void {
    if (!this.is_current(attempt)) return;
    if (this.current.status === "connecting") {
      if (this.startTimer) clearTimeout(this.startTimer);
      this.startTimer = null;
      console.info(`live: first picture over ${this.via} after ${this.elapsed()} ms`);
      this.set({
        status: "connected",
        detail: "",
        transport: this.via,
        element: this.surface === this.surfaces?.canvas ? "canvas" : "video",
      });
      if (this.via === "WebRTC") this.start_webrtc_stats(attempt);
      if (this.controlOption) this.setControl(true);
      if (this.soundReady && this.wantSound) this.send_audio(true);
    }
    if (width !== this.current.width || height !== this.current.height) this.set({ width, height });
  }

  private on_pc_state(attempt: number, pc: RTCPeerConnection): void {
    if (!this.is_current(attempt) || this.pc !== pc) return;
    const state = pc.connectionState;
    if (state === "connected") {
      if (this.fallbackTimer) clearTimeout(this.fallbackTimer);
      this.fallbackTimer = null;
    } else if (state === "failed") {
      if (this.via === "WebRTC") return this.fail(attempt, TEXTS.lost);
      if (this.ws) return this.drop_webrtc();
      if (this.socketUrl) return this.start_socket(attempt, false);
      this.fail(attempt, TEXTS.webrtcUnreachable);
    } else if (state === "closed" && this.via === "WebRTC") {
      this.end_attempt();
      this.reset({ status: "idle", detail: TEXTS.disconnected });
    }
  }

  private on_track(video: HTMLVideoElement, e: RTCTrackEvent): void {
    const stream = e.streams[0];
    if (stream) {
      if (video.srcObject !== stream) video.srcObject = stream;
    } else if (video.srcObject instanceof MediaStream) {
      video.srcObject.addTrack(e.track);
    } else {
      video.srcObject = new MediaStream([e.track]);
    }
    video.muted = !(this.current.sound === "on" || this.current.sound === "starting");
    video.play()?.catch(() => {});
  }

  // ---- control messages and sound ----

  private on_control(attempt: number, raw: string): void {
    let parsed: unknown;
    try {
      parsed = JSON.parse(raw);
    } catch {
      return;
    }
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return;
    const m = parsed as Json;
    switch (m.t) {
      case "stats":
        if (num(m.rttMs)) this.rttMs = num(m.rttMs);
        this.set({ kbps: num(m.kbps), loss: num(m.loss) });
        break;
      case "ended":
        this.fail(attempt, text(m.message) || TEXTS.ended);
        break;
      case "error":
        console.warn(`live: ${text(m.about)}: ${text(m.message)}`);
        break;
      case "audio":
        this.on_audio(text(m.state), text(m.message));
        break;
    }
  }

  private send_audio(on: boolean): void {
    const channel = this.controlChannel;
    if (this.via === "WebRTC" && channel?.readyState === "open") channel.send(JSON.stringify({ t: "audio", on }));
  }

  setSound(on: boolean): void {
    this.wantSound = on;
    const video = this.surfaces?.video;
    if (video) {
      video.muted = !on;
      if (on) video.play()?.catch(() => {});
    }
    if (this.current.sound === "none" || this.current.sound === "unavailable") return;
    this.set({ sound: on ? "starting" : "off", soundDetail: "" });
    if (this.current.status === "connected") this.send_audio(on);
  }

  private on_audio(state: string, message: string): void {
    const video = this.surfaces?.video;
    if (state === "on" && this.wantSound) {
      this.set({ sound: "on", soundDetail: "" });
      if (video?.muted) {
        video.muted = false;
        video.play()?.catch(() => {
          video.muted = true;
          video.play()?.catch(() => {});
          this.setSound(false);
          this.set({ soundDetail: TEXTS.autoplay });
        });
      }
    } else if (state === "off") {
      if (!this.wantSound) this.set({ sound: "off" });
    } else if (state === "unavailable" || state === "error") {
      this.wantSound = false;
      if (video) video.muted = true;
      this.set({ sound: state, soundDetail: message || TEXTS.soundStopped });
    }
  }

  // ---- statistics ----

  private stop_stats(): void {
    if (this.statsTimer) clearInterval(this.statsTimer);
    this.statsTimer = null;
  }

  private start_socket_stats(attempt: number): void {
    this.stop_stats();
    const socket = this.ws;
    if (!socket) return;
    let base = { at: performance.now(), bytes: socket.bytes, frames: socket.frames };
    this.statsTimer = setInterval(() => {
      if (!this.is_current(attempt)) return;
      const now = { at: performance.now(), bytes: socket.bytes, frames: socket.frames };
      const seconds = Math.max(0.001, (now.at - base.at) / 1000);
      const readout: StatsReadout = {
        transport: "WebSocket",
        kBps: Math.max(0, Math.round((now.bytes - base.bytes) / 1000 / seconds)),
        fps: Math.max(0, Math.round((now.frames - base.frames) / seconds)),
      };
      if (this.rttMs) readout.rttMs = Math.round(this.rttMs);
      base = now;
      this.set({ readout });
    }, STATS_MS);
  }

  private start_webrtc_stats(attempt: number): void {
    this.stop_stats();
    const pc = this.pc;
    if (!pc) return;
    let base: { at: number; bytes: number; frames: number } | null = null;
    this.statsTimer = setInterval(async () => {
      let report: RTCStatsReport;
      try {
        report = await pc.getStats();
      } catch {
        return;
      }
      if (!this.is_current(attempt) || this.pc !== pc) return;
      const sample = this.read_webrtc_stats(report);
      const now = { at: performance.now(), bytes: sample.bytes, frames: sample.frames };
      if (base) {
        const seconds = Math.max(0.001, (now.at - base.at) / 1000);
        const readout: StatsReadout = {
          transport: "WebRTC",
          kBps: Math.max(0, Math.round((now.bytes - base.bytes) / 1000 / seconds)),
          fps: Math.max(0, Math.round((now.frames - base.frames) / seconds)),
        };
        if (sample.rttMs !== undefined) readout.rttMs = sample.rttMs;
        if (sample.network) readout.network = sample.network;
        this.set({ readout });
      }
      base = now;
    }, STATS_MS);
  }

  private read_webrtc_stats(report: RTCStatsReport): { bytes: number; frames: number; rttMs?: number; network?: StatsReadout["network"] } {
    const all: Json[] = [];
    report.forEach((s) => all.push(s as Json));
    const inbound = all.find((s) => s.type === "inbound-rtp" && s.kind === "video");
    const out: { bytes: number; frames: number; rttMs?: number; network?: StatsReadout["network"] } = {
      bytes: num(inbound?.bytesReceived),
      frames: num(inbound?.framesDecoded),
    };
    const byId = new Map(all.map((s) => [s.id, s]));
    const transport = all.find((s) => s.type === "transport" && s.selectedCandidatePairId);
    const pair =
      (transport && byId.get(transport.selectedCandidatePairId)) ||
      all.find((s) => s.type === "candidate-pair" && (s.selected || (s.nominated && s.state === "succeeded")));
    if (!pair) return out;
    const local = byId.get(pair.localCandidateId);
    const remote = byId.get(pair.remoteCandidateId);
    if (typeof pair.currentRoundTripTime === "number") out.rttMs = Math.round(pair.currentRoundTripTime * 1000);
    const relay = local?.candidateType === "relay" || remote?.candidateType === "relay";
    let address = text(remote?.address) || text(remote?.ip);
    if (!address && remote) address = this.address_from_sdp(text(remote.protocol) || "udp", num(remote.port));
    if (relay || address) out.network = network_label(address, relay);
    return out;
  }

  /** The address of the remote SDP candidate with that protocol and port. */
  private address_from_sdp(protocol: string, port: number): string {
    for (const line of this.remoteSdp.split(/\r?\n/)) {
      const m = /^a=candidate:\S+ \d+ (\S+) \d+ (\S+) (\d+) typ \S+/.exec(line);
      if (m && m[1].toLowerCase() === protocol.toLowerCase() && Number(m[3]) === port) return m[2];
    }
    return "";
  }

  // ---- input ----

  setControl(on: boolean): void {
    const path = this.via === "WebSocket" ? this.ws : this.input;
    const granted = on && this.current.status === "connected" && !!path;
    if (!granted) this.release();
    const surface = this.surface;
    if (granted) surface?.focus({ preventScroll: true });
    else if (surface && document.activeElement === surface) surface.blur();
    if (this.current.control !== granted) this.set({ control: granted });
  }

  resize(maxWidth: number, maxHeight: number): boolean {
    if (this.current.status !== "connected") return false;
    const message = { t: "resize", maxWidth, maxHeight };
    // Sent only when it can go now: a refused resize makes the panel connect again instead.
    if (this.via === "WebSocket" && this.ws) return this.ws.send(message);
    if (this.via === "WebRTC" && this.controlChannel?.readyState === "open") {
      this.controlChannel.send(JSON.stringify(message));
      return true;
    }
    return false;
  }

  release(): void {
    const messages = this.held.releaseAll();
    if (messages.length) this.send("input", messages);
  }

  send(channel: "input" | "pointer", messages: InputMessage[]): void {
    if (this.via === "WebSocket" && this.ws) {
      for (const m of messages) this.ws.send(m);
      return;
    }
    const dc = channel === "input" ? this.input : this.pointer;
    if (dc?.readyState !== "open") return;
    for (const m of messages) dc.send(JSON.stringify(m));
  }

  attachInput(element: HTMLElement, dimensions: () => { width: number; height: number }): () => void {
    return attach_input(
      {
        held: this.held,
        inControl: () => this.current.control,
        setControl: (on) => this.setControl(on),
        release: () => this.release(),
        send: (channel, messages) => this.send(channel, messages),
      },
      element,
      dimensions,
    );
  }

  // ---- ending ----

  disconnect(keepSound = false): void {
    if (!keepSound) this.wantSound = false;
    this.end_attempt();
    if (this.current.status !== "idle") this.reset({ status: "idle", detail: TEXTS.disconnected });
  }

  private drop_webrtc(): void {
    this.detachInput?.();
    this.detachInput = null;
    this.input = this.pointer = null;
    const pc = this.pc;
    this.pc = null;
    if (pc) {
      pc.onconnectionstatechange = null;
      pc.ontrack = null;
      pc.close();
    }
    const video = this.surfaces?.video;
    if (video) {
      video.onloadeddata = video.onresize = null;
      if (video.srcObject) video.srcObject = null;
      video.muted = true;
    }
  }

  private teardown(): void {
    this.stop_stats();
    this.release();
    this.detachInput?.();
    this.detachInput = null;
    this.input = this.pointer = null;
    this.ws?.close();
    this.ws = null;
    if (this.session) this.delete_session(this.session.base, this.session.id);
    this.session = null;
    this.drop_webrtc();
    this.surface = null;
    this.via = null;
    this.controlChannel = null;
  }
}

/** The application's one live view. */
export const liveView = new LiveView();

export function useLiveState(view: LiveView = liveView): LiveState {
  return useSyncExternalStore(view.subscribe, () => view.state, () => view.state);
}
