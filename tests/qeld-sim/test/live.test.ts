import { after, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import WebSocket from "ws";
import { start_sim, type Sim } from "../src/server.ts";
import { COUNTER_BITS } from "../src/desktop.ts";

let sim: Sim;
const auth = { Authorization: "Bearer tok", "Content-Type": "application/json" };

before(async () => {
  sim = await start_sim({ token: "tok" });
});
after(() => sim.close());
beforeEach(() => sim.state.reset());

async function open_stream(body: Record<string, unknown> = { offer: "", maxWidth: 640, maxHeight: 400, quality: "auto" }) {
  const res = await fetch(`${sim.url}/stream`, { method: "POST", headers: auth, body: JSON.stringify(body) });
  assert.equal(res.status, 200);
  return (await res.json()) as { session: string; wsTicket: string; width: number; height: number };
}

interface Received {
  kind: number;
  pts: bigint;
  key: boolean;
  data: Buffer;
}

function connect(session: string, ticket: string) {
  const ws = new WebSocket(`${sim.url.replace("http", "ws")}/stream/ws?session=${session}&ticket=${ticket}`);
  const frames: Received[] = [];
  const texts: Record<string, unknown>[] = [];
  ws.on("message", (data: Buffer, binary) => {
    if (!binary) return void texts.push(JSON.parse(data.toString()));
    frames.push({ kind: data[0], pts: data.readBigUInt64BE(1), key: (data[9] & 1) === 1, data: data.subarray(10) });
  });
  const opened = new Promise<void>((resolve, reject) => {
    ws.once("open", () => resolve());
    ws.once("unexpected-response", (_req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
    ws.once("error", reject);
  });
  return { ws, frames, texts, opened };
}

async function until<T>(check: () => T | undefined | false, what: string, ms = 10_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/**
 * Decodes an Annex B stream with ffmpeg into grey frames of the given size. Asynchronously: a
 * blocked event loop would let the server's keep-alive timer end an idle connection that the
 * next test's first request has just been given.
 */
async function decode_grey(stream: Buffer, width: number, height: number): Promise<Buffer[]> {
  const ffmpeg = spawn("ffmpeg", ["-v", "error", "-f", "h264", "-i", "pipe:0", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"]);
  const out: Buffer[] = [];
  const err: Buffer[] = [];
  ffmpeg.stdout.on("data", (chunk: Buffer) => out.push(chunk));
  ffmpeg.stderr.on("data", (chunk: Buffer) => err.push(chunk));
  ffmpeg.stdin.end(stream);
  const [status] = (await once(ffmpeg, "close")) as [number | null];
  assert.equal(status, 0, Buffer.concat(err).toString());
  const all = Buffer.concat(out);
  const size = width * height;
  const frames: Buffer[] = [];
  for (let at = 0; at + size <= all.length; at += size) frames.push(all.subarray(at, at + size));
  return frames;
}

function read_counter(grey: Buffer, width: number): number {
  let value = 0;
  for (let bit = 0; bit < COUNTER_BITS; bit++) {
    const x = Math.floor((bit + 0.5) * (width / COUNTER_BITS));
    value = value * 2 + (grey[4 * width + x] > 128 ? 1 : 0);
  }
  return value;
}

describe("live desktop", () => {
  it("streams key-frame-first H.264 of a counting pattern, fitted to the asked size", async () => {
    const answer = await open_stream();
    assert.deepEqual([answer.width, answer.height], [640, 360]);
    const { ws, frames, opened } = connect(answer.session, answer.wsTicket);
    await opened;
    await until(() => frames.length >= 10, "ten frames", 30_000);
    ws.close();
    assert.ok(frames.every((f) => f.kind === 1));
    assert.equal(frames[0].key, true);
    assert.ok(frames.slice(1).every((f, i) => f.pts > frames[i].pts), "pts increase");
    const grey = await decode_grey(Buffer.concat(frames.slice(0, 10).map((f) => f.data)), 640, 360);
    assert.equal(grey.length, 10);
    const counters = grey.map((g) => read_counter(g, 640));
    // From the very first frame on: none lost while the encoder starts, none left over from its start.
    assert.deepEqual(counters, counters.map((_, i) => i));
  });

  it("answers a key-frame request promptly, resizes, and records input in order", async () => {
    const answer = await open_stream();
    const { ws, frames, texts, opened } = connect(answer.session, answer.wsTicket);
    await opened;
    await until(() => frames.length >= 3, "frames", 30_000);
    ws.send(JSON.stringify({ t: "ack", pts: Number(frames[0].pts) }));
    const before = frames.length;
    ws.send(JSON.stringify({ t: "keyframe" }));
    // The encoder starts afresh: the key frame comes at once, not with the next group of pictures.
    await until(() => frames.slice(before).some((f) => f.key), "a key frame", 20_000);
    assert.ok(frames.slice(before).findIndex((f) => f.key) < 10, "key frame among the next frames");
    const messages = [
      { t: "key", code: "KeyA", down: true },
      { t: "move", x: 0.5, y: 0.25 },
      { t: "key", code: "KeyA", down: false },
      { t: "resize", maxWidth: 320, maxHeight: 320 },
    ];
    for (const m of messages) ws.send(JSON.stringify(m));
    await until(() => texts.some((t) => t.t === "stats" && t.width === 320), "stats at the new size", 20_000);
    const live = await (await fetch(`${sim.url}/__sim/live`)).json();
    assert.deepEqual(live.received, [{ t: "keyframe" }, ...messages]);
    assert.equal(live.acks, 1);
    assert.equal(live.keyframeRequests, 1);
    const stats = texts.find((t) => t.t === "stats")!;
    assert.deepEqual(Object.keys(stats), ["t", "kbps", "width", "height", "fps", "loss", "rttMs"]);
    ws.close();
  });

  it("refuses a wrong ticket and a deleted session; DELETE closes the socket", async () => {
    const answer = await open_stream();
    await assert.rejects(connect(answer.session, "nope").opened, /HTTP 403/);
    const { ws, opened } = connect(answer.session, answer.wsTicket);
    await opened;
    const closed = new Promise<number>((r) => ws.once("close", (code) => r(code)));
    const del = await fetch(`${sim.url}/stream/${answer.session}`, { method: "DELETE", headers: auth });
    assert.equal(del.status, 200);
    assert.equal(await closed, 1000);
    await assert.rejects(connect(answer.session, answer.wsTicket).opened, /HTTP 403/);
  });

  it("serves snapshots with an ETag and answers 304 when unchanged", async () => {
    const url = `${sim.url}/screen?maxWidth=640&quality=65`;
    const first = await fetch(url, { headers: auth });
    assert.equal(first.status, 200);
    assert.equal(first.headers.get("content-type"), "image/jpeg");
    const jpeg = Buffer.from(await first.arrayBuffer());
    assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8]);
    const etag = first.headers.get("etag")!;
    const again = await fetch(url, { headers: { ...auth, "If-None-Match": etag } });
    assert.equal(again.status, 304);
    await fetch(`${sim.url}/__sim/live`, { method: "PUT", body: JSON.stringify({ colour: { r: 200, g: 0, b: 0 } }) });
    const changed = await fetch(url, { headers: { ...auth, "If-None-Match": etag } });
    assert.equal(changed.status, 200);
    assert.notEqual(changed.headers.get("etag"), etag);
  });
});
