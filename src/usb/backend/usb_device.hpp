#pragma once
// What the USB/IP exporter needs from a shared device, and nothing more: a description in USB/IP
// terms and two blocking transfer operations. Real devices and the emulated loopback device both
// implement it, so the exporter never knows which one it drives.
//
// This header stays within C++20 so that the protocol fuzzer (built with clang) can include it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qel::usb {

// Transfer outcomes, as USB/IP carries them: 0 or a negated Linux error number.
namespace status {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t cancelled = -104;    // ECONNRESET: unlinked, share ended, control timeout
inline constexpr std::int32_t stall = -32;         // EPIPE: stalled or refused
inline constexpr std::int32_t device_gone = -19;   // ENODEV
inline constexpr std::int32_t protocol = -71;      // EPROTO
inline constexpr std::int32_t invalid = -22;       // EINVAL
inline constexpr std::int32_t other = -5;          // EIO
}  // namespace status

// How a USB host access layer reports a failed transfer.
enum class HostError { cancelled, stall, disconnected, fault, invalid_argument, unknown };

constexpr std::int32_t status_of(HostError e) {
  switch (e) {
    case HostError::cancelled: return status::cancelled;
    case HostError::stall: return status::stall;
    case HostError::disconnected: return status::device_gone;
    case HostError::fault: return status::protocol;
    case HostError::invalid_argument: return status::invalid;
    case HostError::unknown: return status::other;
  }
  return status::other;
}

// USB/IP speed codes.
namespace speed {
inline constexpr std::uint32_t low = 1;
inline constexpr std::uint32_t full = 2;
inline constexpr std::uint32_t high = 3;
inline constexpr std::uint32_t super = 5;
}  // namespace speed

struct UsbipDeviceRecord {
  std::string path;
  std::string busid;
  std::uint32_t busnum = 0;
  std::uint32_t devnum = 0;
  std::uint32_t speed = 0;
  std::uint16_t idVendor = 0;
  std::uint16_t idProduct = 0;
  std::uint16_t bcdDevice = 0;
  std::uint8_t bDeviceClass = 0;
  std::uint8_t bDeviceSubClass = 0;
  std::uint8_t bDeviceProtocol = 0;
  std::uint8_t bConfigurationValue = 0;
  std::uint8_t bNumConfigurations = 0;
  std::uint8_t bNumInterfaces = 0;
};

struct TransferResult {
  std::vector<std::uint8_t> data;     // IN bytes received; empty for OUT
  std::uint64_t actual_length = 0;    // OUT: bytes accepted; IN: data.size()
  std::int32_t status = status::ok;

  static TransferResult failed(std::int32_t st) { return {{}, 0, st}; }
  static TransferResult in(std::vector<std::uint8_t> bytes, std::int32_t st = status::ok) {
    auto n = bytes.size();
    return {std::move(bytes), n, st};
  }
  static TransferResult out(std::uint64_t accepted, std::int32_t st = status::ok) { return {{}, accepted, st}; }
};

// Set by an unlink or by the share's end; read by a transfer while it waits.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

using SetupPacket = std::array<std::uint8_t, 8>;

// The setup packet's fields (wValue, wIndex and wLength are little-endian on the wire).
struct Setup {
  std::uint8_t request_type;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t length;

  static Setup parse(const SetupPacket& p) {
    return {p[0], p[1], static_cast<std::uint16_t>(p[2] | (p[3] << 8)),
            static_cast<std::uint16_t>(p[4] | (p[5] << 8)), static_cast<std::uint16_t>(p[6] | (p[7] << 8))};
  }
  bool is_in() const { return (request_type & 0x80) != 0; }
  std::uint8_t type() const { return (request_type >> 5) & 0x03; }  // 0 standard, 1 class, 2 vendor
  std::uint8_t recipient() const { return request_type & 0x1f; }    // 0 device, 1 interface, 2 endpoint, 3 other
};

// Standard request codes used by the devices.
namespace request {
inline constexpr std::uint8_t get_status = 0;
inline constexpr std::uint8_t clear_feature = 1;
inline constexpr std::uint8_t set_feature = 3;
inline constexpr std::uint8_t set_address = 5;
inline constexpr std::uint8_t get_descriptor = 6;
inline constexpr std::uint8_t set_configuration = 9;
inline constexpr std::uint8_t set_interface = 11;
}  // namespace request

// Shared by the exporter, its endpoint threads and its control jobs. Both transfer operations
// block until the transfer has ended; several threads may call at once, at most one per endpoint
// address plus any number of control transfers.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual UsbipDeviceRecord describe() const = 0;
  // length: the transfer length the remote side asked for (at most 1 MiB).
  virtual TransferResult control_transfer(const SetupPacket& setup, std::span<const std::uint8_t> data,
                                          std::uint32_t length, const CancelFlag& cancel) = 0;
  // endpoint: 1 to 15, bit 7 set for IN.
  virtual TransferResult endpoint_transfer(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                                           std::uint32_t length, const CancelFlag& cancel) = 0;
};

}  // namespace qel::usb
