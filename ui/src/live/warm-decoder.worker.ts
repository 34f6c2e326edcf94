// Configuring the first H.264 decoder loads the web view's media framework, and a decoder's first
// frame opens the decoding library behind it: together a long moment (seconds when the framework
// first builds its plugin registry) that holds up the thread doing it. Done here, in a worker of
// its own, both are ready by the time the stream's first frame reaches the page's decoder, and the
// page never waits for them.

// One 64×64 grey key frame (SPS, PPS and IDR slice in Annex B form), as x264 writes it for
// Constrained Baseline.
const KEY_FRAME = "AAAAAWdCwAraEJsBEAAAAwAQAAADA8jxImoAAAABaM4PyAAAAAFliIQ6JigMnJydddddddddddde";

async function warm(): Promise<void> {
  const decoder = new VideoDecoder({ output: (frame) => frame.close(), error: () => {} });
  try {
    decoder.configure({ codec: "avc1.42c00a", optimizeForLatency: true });
    const data = Uint8Array.from(atob(KEY_FRAME), (c) => c.charCodeAt(0));
    decoder.decode(new EncodedVideoChunk({ type: "key", timestamp: 0, data }));
    await decoder.flush();
  } finally {
    if (decoder.state !== "closed") decoder.close();
  }
}

// Whatever fails here, the page's own decoder meets and reports.
warm()
  .catch(() => {})
  .finally(() => close());
