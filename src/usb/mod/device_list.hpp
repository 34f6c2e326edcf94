#pragma once
// The rows of usb_devices: every attached device that is not a hub, named by the strings the
// system already read from it, and the emulated loopback device when it is switched on.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "usb/backend/host_layer.hpp"

namespace qel::usb {

inline constexpr const char* emulated_bus_id = "emulated-1";

struct DeviceStrings {
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial;
};

// The strings the kernel reports for an attached device ("manufacturer", "product", "serial" in
// its sysfs folder). Nothing is sent to the device: asking it would wake it, and a device that a
// driver holds may not answer at all.
DeviceStrings sysfs_strings(const std::filesystem::path& sysfs_devices, const HostDeviceInfo& device);

boost::json::object usb_device_entry(const HostDeviceInfo& device, const DeviceStrings& strings, bool shared);
boost::json::object emulated_device_entry(bool shared);

// True when QEL_USB_EMULATED is exactly "1"; read anew on every call.
bool emulated_device_enabled();

// Blocks (the USB layer's listing): run it on the blocking pool.
std::expected<boost::json::array, std::string> list_usb_devices(UsbHost& host,
                                                                const std::filesystem::path& sysfs_devices,
                                                                const std::vector<std::string>& shared_bus_ids,
                                                                bool with_emulated);

}  // namespace qel::usb
