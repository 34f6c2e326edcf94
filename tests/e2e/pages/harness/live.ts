// A page that drives the app's live view engine against the simulated daemon, so both carriers, the
// decoders and the input path run in a real browser without the panel around them.
import { LiveView, type ConnectOptions } from "../../../../ui/src/live/live-view";
import { set_client_hooks } from "../../../../ui/src/daemon/client";

const view = new LiveView();
const video = document.createElement("video");
const canvas = document.createElement("canvas");
video.muted = true;
video.playsInline = true;
video.tabIndex = -1;
canvas.tabIndex = -1;
document.body.append(video, canvas);

const lines: string[] = [];
for (const level of ["info", "warn"] as const) {
  const original = console[level].bind(console);
  console[level] = (...args: unknown[]) => {
    lines.push(args.map(String).join(" "));
    original(...args);
  };
}
const unauthorized: string[] = [];

/** The picture's colour at its centre and the frame counter along its top band. */
function read_picture() {
  const s = view.state;
  const source = s.element === "canvas" ? canvas : video;
  const width = s.element === "canvas" ? canvas.width : video.videoWidth;
  const height = s.element === "canvas" ? canvas.height : video.videoHeight;
  if (!width || !height) return null;
  const scratch = document.createElement("canvas");
  scratch.width = width;
  scratch.height = height;
  const ctx = scratch.getContext("2d", { willReadFrequently: true })!;
  ctx.drawImage(source, 0, 0, width, height);
  const at = (x: number, y: number) => Array.from(ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data.subarray(0, 3));
  const band = Math.max(2, Math.floor(height / 16) * 2);
  let counter = 0;
  for (let bit = 0; bit < 16; bit++) counter = counter * 2 + (at((bit + 0.5) * (width / 16), band / 2)[0] > 128 ? 1 : 0);
  return { width, height, colour: at(width / 2, height / 2), counter };
}

const harness = {
  connect(base: string, token: string, options: Partial<ConnectOptions> = {}) {
    set_client_hooks({ token: () => token, unauthorized: (b) => void unauthorized.push(b) });
    void view.connect({ video, canvas }, { base, maxWidth: 640, maxHeight: 400, ...options });
  },
  state() {
    return {
      ...view.state,
      via: view.via,
      lines,
      unauthorized,
      held: [...view.held.keys],
      focused: document.activeElement?.tagName ?? "",
      muted: video.muted,
    };
  },
  picture: read_picture,
  setControl: (on: boolean) => view.setControl(on),
  resize: (w: number, h: number) => view.resize(w, h),
  setSound: (on: boolean) => view.setSound(on),
  disconnect: () => view.disconnect(),
  /** For tests that look inside: the engine and its video element. */
  view,
  video,
};

(window as unknown as { harness: typeof harness }).harness = harness;
