// Tells when a window's content first reaches the screen. The start-up benchmark needs it because a
// page's first-contentful-paint entry marks the web process's paint, not the moment the picture
// shows: WebKitGTK's first frame can take half a second more to be displayed, and a page whose
// content misses that first frame is painted only when it has been. This watcher sees what the
// display shows.
//
// It watches every top-level window mapped on $DISPLAY, and on each change of one (X Damage) looks
// at the window's pixels; the first time the window is more than one plain colour (more than
// `min_pixels` pixels away from its most common colour) it prints
//   content <window id> <wall-clock time in ms since the Unix epoch>
// and forgets the window. It runs until killed. Usage: screen_watch [min_pixels [folder]]; with a
// folder, the picture each line judged is written there as <n>.ppm for the n-th line, to check the judgement.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <cstdio>
#include <string>
#include <cstdlib>
#include <ctime>
#include <map>
#include <unordered_map>

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // a window may go away between event and look

// Pixels of the window that differ from its most common colour; the colour is taken from a sample
// so that a full count runs once per look.
long off_colour_pixels(Display* display, Window window, long min_pixels, const char* dump_folder) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return 0;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return 0;
  std::unordered_map<unsigned long, long> sample;
  for (int y = 0; y < image->height; y += 7)
    for (int x = 0; x < image->width; x += 7) ++sample[XGetPixel(image, x, y)];
  unsigned long mode = 0;
  long best = -1;
  for (const auto& [pixel, count] : sample)
    if (count > best) best = count, mode = pixel;
  long off = 0;
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x)
      if (XGetPixel(image, x, y) != mode) ++off;
  if (dump_folder && off > min_pixels) {
    static int judged = 0;
    const std::string path = std::string(dump_folder) + "/" + std::to_string(++judged) + ".ppm";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fprintf(f, "P6\n%d %d\n255\n", image->width, image->height);
      for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
          const unsigned long p = XGetPixel(image, x, y);
          const unsigned char rgb[3] = {static_cast<unsigned char>((p & image->red_mask) >> 16),
                                        static_cast<unsigned char>((p & image->green_mask) >> 8),
                                        static_cast<unsigned char>(p & image->blue_mask)};
          std::fwrite(rgb, 1, 3, f);
        }
      std::fclose(f);
    }
  }
  XDestroyImage(image);
  return off;
}

}  // namespace

int main(int argc, char** argv) {
  const long min_pixels = argc > 1 ? std::atol(argv[1]) : 40;
  const char* dump_folder = argc > 2 ? argv[2] : nullptr;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "screen_watch: cannot open the display\n");
    return 2;
  }
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    std::fprintf(stderr, "screen_watch: the display has no Damage extension\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  std::map<Window, Damage> watched;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    Window window = 0;
    if (event.type == MapNotify) {
      if (event.xmap.override_redirect || watched.count(event.xmap.window)) continue;
      window = event.xmap.window;
      watched[window] = XDamageCreate(display, window, XDamageReportNonEmpty);
    } else if (event.type == DestroyNotify) {
      watched.erase(event.xdestroywindow.window);
      continue;
    } else if (event.type == damage_event + XDamageNotify) {
      window = reinterpret_cast<XDamageNotifyEvent*>(&event)->drawable;
      auto it = watched.find(window);
      if (it == watched.end()) continue;
      XDamageSubtract(display, it->second, None, None);
    } else {
      continue;
    }
    const double at = now_ms();
    if (off_colour_pixels(display, window, min_pixels, dump_folder) > min_pixels) {
      std::printf("content %lu %.1f\n", window, at);
      std::fflush(stdout);
      XDamageDestroy(display, watched[window]);
      watched.erase(window);
    }
  }
}
