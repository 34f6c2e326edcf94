/*
 * Turns the USB host's device list into JSON rows for the page. list_usb_devices takes the
 * attached devices from the host layer, skips hubs, reads the strings of the others from their
 * sysfs folders and marks a row as shared when its bus id is among the given ones. Text from sysfs
 * is made valid UTF-8 before it enters a row; a missing string becomes null or, for the name, a
 * text built from the vendor and product ids. The emulated device, if asked for, comes last.
 */
#include "usb/mod/device_list.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "usb/backend/real_device.hpp"

namespace qel::usb {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t hub_class = 9;

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD, so that the page always gets
// valid JSON text.
std::string lossy_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    if (ok && len > 1) {
      // Keeps the lead byte's payload bits: for length 3 the mask is 0xff >> 4 = 0x0f, so 0xE2
      // gives 2.
      std::uint32_t cp = c & (0xff >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xc0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (p[i + k] & 0x3f);
      }
      static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms, surrogates and values past U+10FFFF: 0xC0 0x80 decodes to 0, below
      // the two-byte minimum of 0x80.
      if (ok && (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next one is tried as a new start: 0xE2 0x82 0x41 gives
      // two U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

// A file that cannot be opened gives nullopt, while one holding only line ends gives an empty
// string.
std::optional<std::string> read_string_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return lossy_utf8(text);
}

// Four digits and the closing zero fill the buffer exactly: 0x0a becomes "000a".
std::string hex4(std::uint16_t v) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

boost::json::value text_or_null(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return boost::json::value(*s);
}

// The kernel's name of the device's folder: the bus number and the port chain ("1-1.4.2").
std::string sysfs_name(const HostDeviceInfo& device) {
  std::string name = device.bus + "-";
  for (std::size_t i = 0; i < device.ports.size(); ++i) {
    if (i) name += '.';
    name += std::to_string(device.ports[i]);
  }
  return name;
}

}  // namespace

DeviceStrings sysfs_strings(const fs::path& sysfs_devices, const HostDeviceInfo& device) {
  if (device.ports.empty()) return {};  // a root hub, never listed
  const fs::path dir = sysfs_devices / sysfs_name(device);
  return {read_string_file(dir / "manufacturer"), read_string_file(dir / "product"), read_string_file(dir / "serial")};
}

boost::json::object usb_device_entry(const HostDeviceInfo& device, const DeviceStrings& strings, bool shared) {
  const auto& d = device.descriptor;
  boost::json::object row;
  row["busId"] = usb_bus_id(device);
  row["name"] = strings.product ? *strings.product : "USB device " + hex4(d.idVendor) + ":" + hex4(d.idProduct);
  row["manufacturer"] = text_or_null(strings.manufacturer);
  row["vendorId"] = d.idVendor;
  row["productId"] = d.idProduct;
  row["serialNumber"] = text_or_null(strings.serial);
  row["unavailable"] = nullptr;
  row["shared"] = shared;
  return row;
}

boost::json::object emulated_device_entry(bool shared) {
  boost::json::object row;
  row["busId"] = emulated_bus_id;
  row["name"] = "Qel USB/IP loopback (emulated)";
  row["manufacturer"] = "Qel";
  row["vendorId"] = 0x1209;
  row["productId"] = 1;
  row["serialNumber"] = "0001";
  row["unavailable"] = nullptr;
  row["shared"] = shared;
  return row;
}

bool emulated_device_enabled() {
  const char* value = std::getenv("QEL_USB_EMULATED");
  // An unset variable gives null, from which a string_view must not be built.
  return value && std::string_view(value) == "1";
}

std::expected<boost::json::array, std::string> list_usb_devices(UsbHost& host, const fs::path& sysfs_devices,
                                                                const std::vector<std::string>& shared_bus_ids,
                                                                bool with_emulated) {
  auto is_shared = [&](const std::string& bus_id) {
    return std::find(shared_bus_ids.begin(), shared_bus_ids.end(), bus_id) != shared_bus_ids.end();
  };
  auto devices = host.list();
  // A failed listing fails the whole call, whereas a missing string file does not drop its device.
  if (!devices) return std::unexpected("Could not list USB devices: " + devices.error());
  boost::json::array rows;
  for (const auto& device : *devices) {
    if (device.descriptor.bDeviceClass == hub_class) continue;
    rows.push_back(usb_device_entry(device, sysfs_strings(sysfs_devices, device), is_shared(usb_bus_id(device))));
  }
  if (with_emulated) rows.push_back(emulated_device_entry(is_shared(emulated_bus_id)));
  return rows;
}

}  // namespace qel::usb
