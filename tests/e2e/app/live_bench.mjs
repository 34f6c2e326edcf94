// Figures of the live desktop in the real program against the simulated daemon (WebSocket road):
// connect to first painted frame, the client's added latency from a frame's arrival on the socket
// to its paint (WebCodecs) with MediaSource's live-edge lag beside it, and frames dropped. When the
// first frame is late, the breakdown line says where the time went: the computer's answer to
// POST /stream, the first frame and the first key frame on the socket, then the first paint; the
// frame rate that arrived tells whether the encoder kept up.
import { randomUUID } from "node:crypto";
import { closeApp, pageReady, sleep, startApp, waitFor } from "./lib/harness.mjs";
import { livePanel, SCREEN } from "./lib/live.mjs";

const RUN_MS = 15_000;
const pct = (xs, p) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))] : NaN);
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : "n/a (no painted frame in the run)");

const INSTRUMENT = `
  if (!window.__bench) {
    window.__bench = { arrivals: [], paints: new Map(), lag: [], first: 0, t0: 0, stage: {}, decodes: new Map(), decodeMs: [], draws: [], maxQueue: 0 };
    const Socket = window.WebSocket;
    window.WebSocket = class extends Socket {
      constructor(...args) {
        super(...args);
        this.addEventListener("open", () => { if (!__bench.stage.open) __bench.stage.open = performance.now(); });
        this.addEventListener("message", (e) => {
          if (typeof e.data === "string") return;
          const v = new DataView(e.data);
          if (v.byteLength > 10 && v.getUint8(0) === 1) __bench.arrivals.push([Number(v.getBigUint64(1)), performance.now(), v.getUint8(9) & 1]);
        });
      }
    };
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
      const before = performance.now();
      const out = draw.call(this, image, ...rest);
      if (typeof VideoFrame === "function" && image instanceof VideoFrame) {
        const t = performance.now();
        __bench.draws.push(t - before);
        __bench.paints.set(image.timestamp, t);
        if (!__bench.first) __bench.first = t;
      }
      return out;
    };
    // Decoder failures cost a key-frame round trip; the breakdown counts them with their texts.
    __bench.decoderErrors = [];
    if (typeof VideoDecoder === "function") {
      const Decoder = VideoDecoder;
      window.VideoDecoder = class extends Decoder {
        constructor(init) {
          super({
            output: (frame) => {
              const t = performance.now();
              if (!__bench.stage.output) __bench.stage.output = t;
              const at = __bench.decodes.get(frame.timestamp);
              if (at !== undefined) __bench.decodeMs.push(t - at);
              init.output(frame);
            },
            error: (e) => { __bench.decoderErrors.push(String(e && e.message || e)); init.error(e); },
          });
        }
        configure(config) {
          if (!__bench.stage.configure) __bench.stage.configure = performance.now();
          return super.configure(config);
        }
        decode(chunk) {
          __bench.decodes.set(chunk.timestamp, performance.now());
          __bench.maxQueue = Math.max(__bench.maxQueue, this.decodeQueueSize);
          return super.decode(chunk);
        }
      };
      window.VideoDecoder.isConfigSupported = Decoder.isConfigSupported.bind(Decoder);
    }
  }`;

async function run(app, sim, { width, height, mode }) {
  const { keyframeRequests: keysBefore } = await sim.control("live", "PUT", { width, height, fps: 30, scale: false });
  // The desktop's new size is a while old when the user wakes the screen, as it would be: the
  // daemon has had the time to ready its encoder for it.
  await sleep(2000);
  await app.script(`${INSTRUMENT}
    __bench.arrivals = []; __bench.paints = new Map(); __bench.lag = []; __bench.first = 0; __bench.decoderErrors = [];
    __bench.stage = {}; __bench.decodes = new Map(); __bench.decodeMs = []; __bench.draws = []; __bench.maxQueue = 0;
    if (arguments[0] === "mse") { window.__decoder = window.__decoder || window.VideoDecoder; delete window.VideoDecoder; }
    else if (window.__decoder) window.VideoDecoder = window.__decoder;
    const section = document.evaluate(arguments[1], document, null, 9, null).singleNodeValue;
    const video = section.querySelector("video");
    const frame = () => { if (!__bench.first) __bench.first = performance.now(); };
    if (arguments[0] === "mse") video.requestVideoFrameCallback(frame);
    clearInterval(window.__lagTimer);
    window.__lagTimer = setInterval(() => {
      const b = video.buffered;
      if (arguments[0] === "mse" && b.length && !video.paused) __bench.lag.push((b.end(b.length - 1) - video.currentTime) * 1000);
    }, 100);
    __bench.t0 = performance.now();
    [...section.querySelectorAll("button")].find((b) => /Asleep|Live view unavailable/.test(b.textContent)).click();`, mode, SCREEN);
  await sleep(RUN_MS);
  const r = await app.script(`clearInterval(window.__lagTimer); const b = window.__bench;
    const answer = performance.getEntriesByType("resource").filter((e) => /\\/stream$/.test(e.name) && e.startTime >= b.t0)[0];
    return { t0: b.t0, first: b.first, arrivals: b.arrivals, paints: [...b.paints.entries()], lag: b.lag, answer: answer ? answer.responseEnd : 0, decoderErrors: b.decoderErrors,
      stage: b.stage, decodeMs: b.decodeMs, draws: b.draws, maxQueue: b.maxQueue };`);
  const record = await sim.control("live", "GET");
  await app.click(`${SCREEN}//button[@aria-label='Put the screen to sleep']`).catch(() => {});
  // Asleep again, or failed to start within the engine's time-out (then the figures say so).
  await waitFor("the screen to stop", () => app.script(`return /Asleep|Live view unavailable/.test(document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.textContent);`, SCREEN), 30000);
  const paints = new Map(r.paints);
  const addedOf = (list) => list.filter(([pts]) => paints.has(pts)).map(([pts, at]) => paints.get(pts) - at);
  const added = addedOf(r.arrivals);
  const early = r.arrivals.filter(([, at]) => at - r.t0 < 5000);
  const steady = r.arrivals.filter(([, at]) => at - r.t0 >= 5000);
  const dropped = (list) => list.filter(([pts]) => !paints.has(pts)).length;
  const since = (at) => (at ? at - r.t0 : NaN);
  const steadySeconds = steady.length > 1 ? (steady.at(-1)[1] - steady[0][1]) / 1000 : 0;
  return {
    answer: since(r.answer),
    firstArrival: since(r.arrivals[0]?.[1]),
    firstKey: since(r.arrivals.find(([, , key]) => key)?.[1]),
    open: since(r.stage.open),
    configure: since(r.stage.configure),
    output: since(r.stage.output),
    decode: [pct(r.decodeMs, 0.5), pct(r.decodeMs, 0.95)],
    draw: [pct(r.draws, 0.5), pct(r.draws, 0.95)],
    firstDraw: r.draws.length ? r.draws[0] : NaN,
    maxQueue: r.maxQueue,
    steadyFps: steadySeconds ? (steady.length - 1) / steadySeconds : NaN,
    keyRequests: record.keyframeRequests - keysBefore,
    decoderErrors: r.decoderErrors,
    connect: r.first ? r.first - r.t0 : NaN,
    median: pct(added, 0.5),
    p95: pct(added, 0.95),
    steadyMedian: pct(addedOf(steady), 0.5),
    steadyP95: pct(addedOf(steady), 0.95),
    lag: pct(r.lag, 0.5),
    lag95: pct(r.lag, 0.95),
    dropped: { early: dropped(early), earlyOf: early.length, steady: dropped(steady), steadyOf: steady.length },
  };
}

// The web view's media framework builds its plugin registry in the user's cache the first time
// the program decodes video, once per home. The figures are those of a user who has run the
// program before; what that first time costs is printed on its own.
async function buildRegistry(home, env) {
  const mark = randomUUID();
  const first = await startApp({ env: { ...home.env, ...env, QEL_E2E_MARK: mark } });
  try {
    await pageReady(first);
    const configure = () =>
      first.script(`const t = performance.now(); const d = new VideoDecoder({ output: (f) => f.close(), error: () => {} });
        d.configure({ codec: "avc1.42e01f" }); d.close(); return performance.now() - t;`);
    const cold = await configure();
    console.log(`live: the first video decoder in a new home ${ms(cold)} (the media framework builds its registry; once per home), then ${ms(await configure())}`);
  } finally {
    await closeApp(first, mark).catch(() => {});
  }
}

const { app, sim, stop } = await livePanel(randomUUID(), buildRegistry);
try {
  for (const [width, height] of [[1280, 720], [1920, 1080]]) {
    const wc = await run(app, sim, { width, height, mode: "webcodecs" });
    const mse = await run(app, sim, { width, height, mode: "mse" });
    const label = `${width}×${height} 30 fps`;
    console.log(`live ${label}: connect to first painted frame ${ms(wc.connect)} (WebCodecs), ${ms(mse.connect)} (MediaSource)`);
    console.log(`live ${label}: added latency arrival→paint (WebCodecs) median ${ms(wc.median)}, p95 ${ms(wc.p95)} (after the first 5 s: median ${ms(wc.steadyMedian)}, p95 ${ms(wc.steadyP95)}); MediaSource live-edge lag median ${ms(mse.lag)}, p95 ${ms(mse.lag95)}`);
    console.log(`live ${label}: frames dropped (WebCodecs) first 5 s ${wc.dropped.early} of ${wc.dropped.earlyOf}, steady state ${wc.dropped.steady} of ${wc.dropped.steadyOf}`);
    for (const [mode, f] of [["WebCodecs", wc], ["MediaSource", mse]]) {
      console.log(
        `live ${label}: where the time went (${mode}): answer ${ms(f.answer)}, socket open ${ms(f.open)}, first frame on the socket ${ms(f.firstArrival)}, ` +
          `first key frame ${ms(f.firstKey)}, ` +
          (mode === "WebCodecs" ? `decoder configured ${ms(f.configure)}, first decoded ${ms(f.output)}, ` : "") +
          `first paint ${ms(f.connect)}; ${f.steadyFps.toFixed(1)} fps arrived after 5 s; ${f.keyRequests} key frames asked for` +
          (mode === "WebCodecs" ? `; decode median ${ms(f.decode[0])}, p95 ${ms(f.decode[1])}; draw median ${ms(f.draw[0])}, p95 ${ms(f.draw[1])}, the first ${ms(f.firstDraw)}; decode queue up to ${f.maxQueue}` : "") +
          (f.decoderErrors.length ? `; ${f.decoderErrors.length} decoder errors (${[...new Set(f.decoderErrors)].join("; ")})` : ""),
      );
    }
  }
} finally {
  await stop();
}
