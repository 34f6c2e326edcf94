// Configuring the first H.264 decoder loads the web view's media framework, which takes a long
// moment (seconds when it first builds its plugin registry) and holds up the thread that does it.
// Done here, in a worker of its own, the framework is ready by the time the stream's first frame
// reaches the page's decoder, and the page never waits for it.
try {
  const decoder = new VideoDecoder({ output: (frame) => frame.close(), error: () => {} });
  decoder.configure({ codec: "avc1.42e01f", optimizeForLatency: true });
  decoder.close();
} catch {
  // The page's own decoder meets and reports whatever failed here.
}
close();
