import { MediaStream, MediaStreamTrack, RTCPeerConnection, RtpHeader, RtpPacket, useH264, useOPUS } from "werift";
import type { AccessUnit } from "./desktop.ts";

// The WebRTC road of the simulated daemon: a peer (werift) that answers the page's receive-only
// offer and sends the same encoder's H.264 as RTP, and takes input on the page's data channels.

const MTU_PAYLOAD = 1200;

/** RTP payloads of one access unit (RFC 6184): single NAL units, or FU-A fragments when large. */
export function packetize(au: Buffer): Buffer[] {
  const nals: Buffer[] = [];
  let start = -1;
  for (let i = 0; i + 2 < au.length; i++) {
    if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1) {
      if (start >= 0) nals.push(au.subarray(start, au[i - 1] === 0 ? i - 1 : i));
      start = i + 3;
      i += 2;
    }
  }
  if (start >= 0) nals.push(au.subarray(start));
  const out: Buffer[] = [];
  for (const nal of nals) {
    const type = nal[0] & 0x1f;
    if (nal.length === 0 || type === 9) continue;
    if (nal.length <= MTU_PAYLOAD) {
      out.push(nal);
      continue;
    }
    const indicator = (nal[0] & 0xe0) | 28;
    for (let at = 1; at < nal.length; at += MTU_PAYLOAD) {
      const end = Math.min(nal.length, at + MTU_PAYLOAD);
      const header = (at === 1 ? 0x80 : 0) | (end === nal.length ? 0x40 : 0) | type;
      out.push(Buffer.concat([Buffer.from([indicator, header]), nal.subarray(at, end)]));
    }
  }
  return out;
}

export interface PeerHooks {
  /** Text from the page's "control", "input" or "pointer" channel. */
  message(channel: string, text: string): void;
  /** The page asks for a key frame (picture loss) — the encoder should start a new one. */
  keyframe(): void;
  /** The connection is up: pictures can flow. */
  connected(): void;
}

export interface Peer {
  answer: string;
  send(unit: AccessUnit): void;
  /** Sends a control message on the "control" channel once it is open. */
  control(message: unknown): void;
  close(): void;
  connected(): boolean;
}

/** Answers an offer; `blocked` keeps every connectivity check unanswered, as a firewall would. */
export async function answer_offer(offer: string, blocked: boolean, hooks: PeerHooks): Promise<Peer> {
  const pc = new RTCPeerConnection({
    iceServers: [],
    iceAdditionalHostAddresses: ["127.0.0.1"],
    iceUseIpv6: false,
    // Opus only so that an offer asking for sound can be answered; no sound is sent.
    codecs: { audio: [useOPUS()], video: [useH264({ parameters: "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", rtcpFeedback: [{ type: "nack", parameter: "pli" }] })] },
    iceFilterStunResponse: blocked ? () => false : undefined,
  });
  const track = new MediaStreamTrack({ kind: "video" });
  const channels = new Map<string, { send(text: string): void; readyState: string }>();
  pc.onDataChannel.subscribe((channel) => {
    channels.set(channel.label, channel as never);
    channel.onMessage.subscribe((data) => hooks.message(channel.label, data.toString()));
  });
  pc.connectionStateChange.subscribe((state) => state === "connected" && hooks.connected());
  await pc.setRemoteDescription({ type: "offer", sdp: offer });
  for (const transceiver of pc.getTransceivers()) {
    if (transceiver.kind !== "video") continue;
    transceiver.setDirection("sendonly");
    await transceiver.sender.replaceTrack(track);
    transceiver.sender.onRtcp.subscribe((rtcp) => {
      if (rtcp.type === 206) hooks.keyframe();
    });
  }
  void new MediaStream([track]);
  await pc.setLocalDescription(await pc.createAnswer());
  await new Promise<void>((resolve) => {
    if (pc.iceGatheringState === "complete") return resolve();
    pc.iceGatheringStateChange.subscribe((s) => s === "complete" && resolve());
    setTimeout(resolve, 2000);
  });
  let sequence = Math.floor(Math.random() * 65535);
  return {
    answer: pc.localDescription!.sdp,
    send(unit) {
      if (pc.connectionState !== "connected") return;
      const timestamp = Math.floor((unit.pts * 90) / 1000) >>> 0;
      const payloads = packetize(unit.data);
      payloads.forEach((payload, i) => {
        const header = new RtpHeader({ payloadType: 96, sequenceNumber: sequence, timestamp, marker: i === payloads.length - 1 });
        sequence = (sequence + 1) & 0xffff;
        track.writeRtp(new RtpPacket(header, payload));
      });
    },
    control(message) {
      const channel = channels.get("control");
      if (channel?.readyState === "open") channel.send(JSON.stringify(message));
    },
    close() {
      void pc.close();
    },
    connected: () => pc.connectionState === "connected",
  };
}
