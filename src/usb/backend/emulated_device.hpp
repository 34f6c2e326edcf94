#pragma once
// A device that exists only in software, so that sharing can be exercised end to end without
// hardware: a high-speed vendor device whose bulk OUT endpoint 0x01 feeds a buffer that bulk IN
// endpoint 0x81 reads back in order.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "usb/backend/usb_device.hpp"

namespace qel::usb {

class EmulatedLoopbackDevice final : public UsbDevice {
 public:
  static constexpr std::size_t buffer_limit = 1048576;
  static constexpr auto wait_slice = std::chrono::milliseconds(50);

  explicit EmulatedLoopbackDevice(std::string bus_id) : bus_id_(std::move(bus_id)) {}

  UsbipDeviceRecord describe() const override;
  TransferResult control_transfer(const SetupPacket& setup, std::span<const std::uint8_t> data,
                                  std::uint32_t length, const CancelFlag& cancel) override;
  TransferResult endpoint_transfer(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                                   std::uint32_t length, const CancelFlag& cancel) override;

  // Test hook: from now on the device behaves as unplugged, every transfer answering -19
  // (a waiting read included), the way a real device does once it is pulled out.
  void simulate_unplug();

  std::size_t buffered() const;

 private:
  std::vector<std::uint8_t> take(std::size_t n);  // under mutex_

  const std::string bus_id_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // The loopback bytes as the OUT transfers brought them; the first chunk may be partly read.
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t front_read_ = 0;
  std::size_t held_ = 0;
  std::atomic<std::uint32_t> wake_counter_{0};
  std::atomic<bool> unplugged_{false};
};

}  // namespace qel::usb
