#pragma once
// Whether the only OpenGL this machine can offer is a software renderer (llvmpipe, softpipe):
// a machine without a graphics device, a virtual display, a plain virtual machine.

#include <filesystem>
#include <functional>

namespace qel::platform {

// The EGL devices: true when there is at least one and every one is a software renderer.
bool egl_devices_all_software();

// `devices` is the device folder ("/dev"). Without a render node or NVIDIA's control device there
// is no hardware renderer to find; with one, `devices_all_software` says whether any is hardware.
// False when that cannot be told: the renderer stays as the toolkit chooses.
bool only_software_gl(const std::filesystem::path& devices = "/dev",
                      const std::function<bool()>& devices_all_software = egl_devices_all_software);

}  // namespace qel::platform
