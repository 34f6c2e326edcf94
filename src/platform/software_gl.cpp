/*
 * Answers in two stages, the cheap one first. With no render node or NVIDIA control node in the
 * device folder the result is true and the EGL check is not called. Otherwise that check loads
 * EGL, lists its devices and looks for the software marker on each; a failed step there gives
 * false.
 */
#include "platform/software_gl.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

#include <string_view>
#include <system_error>
#include <vector>

namespace qel::platform {

namespace {

// Compares whole space-separated words, so "EGL_EXT_device" does not match inside
// "EGL_EXT_device_enumeration". A null list counts as having no extensions.
bool has_extension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    auto end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool has_gpu_device_node(const std::filesystem::path& devices) {
  std::error_code ec;
  if (std::filesystem::exists(devices / "nvidiactl", ec)) return true;
  // With `ec` given, a missing "dri" folder yields an empty loop instead of an exception.
  // "renderD128" counts, "card0" does not.
  for (const auto& entry : std::filesystem::directory_iterator(devices / "dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

bool egl_devices_all_software() {
  // Loaded only here: a machine without a graphics device never maps the GL libraries for this.
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!egl) return false;
  auto get_proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(egl, "eglGetProcAddress"));
  auto query_string = reinterpret_cast<PFNEGLQUERYSTRINGPROC>(dlsym(egl, "eglQueryString"));
  // Client extensions can be read without a display. They are checked first because
  // eglGetProcAddress may return a pointer even for an unsupported function.
  if (!get_proc || !query_string || !has_extension(query_string(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_device_enumeration"))
    return false;
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(get_proc("eglQueryDevicesEXT"));
  auto device_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(get_proc("eglQueryDeviceStringEXT"));
  if (!query_devices || !device_string) return false;
  EGLint count = 0;
  // This call only counts; the second fills the array and may report fewer devices, hence the
  // resize.
  if (!query_devices(0, nullptr, &count) || count <= 0) return false;
  std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
  if (!query_devices(count, devices.data(), &count)) return false;
  devices.resize(static_cast<std::size_t>(count));
  // The library stays loaded: the toolkit loads it again for the window, and GL drivers are not
  // made to be unloaded.
  for (EGLDeviceEXT device : devices) {
    if (!has_extension(device_string(device, EGL_EXTENSIONS), "EGL_MESA_device_software")) return false;
  }
  return !devices.empty();
}

bool only_software_gl(const std::filesystem::path& devices, const std::function<bool()>& devices_all_software) {
  if (!has_gpu_device_node(devices)) return true;
  return devices_all_software();
}

}  // namespace qel::platform
