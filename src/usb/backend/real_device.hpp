#pragma once
// A physical device attached to this computer, lent for one share. It is opened once with every
// interface of its active configuration claimed, and stays so until the last holder lets go.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb/backend/host_layer.hpp"
#include "usb/backend/usb_device.hpp"

namespace qel::usb {

// The name of a device in the device list and when a share starts: bus, "-", port chain ("1-1.4.2"),
// at most 31 bytes.
std::string usb_bus_id(const HostDeviceInfo& device);

class RealUsbDevice final : public UsbDevice {
 public:
  struct ClaimedInterface {
    std::uint8_t number = 0;
    std::uint8_t alt = 0;
    std::vector<HostAltSetting> alt_settings;
    const HostAltSetting* current() const;
  };

  RealUsbDevice(UsbipDeviceRecord record, std::unique_ptr<HostDevice> device,
                std::map<std::uint8_t, ClaimedInterface> claimed, std::uint8_t configuration);
  ~RealUsbDevice() override;

  UsbipDeviceRecord describe() const override { return record_; }
  TransferResult control_transfer(const SetupPacket& setup, std::span<const std::uint8_t> data,
                                  std::uint32_t length, const CancelFlag& cancel) override;
  TransferResult endpoint_transfer(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                                   std::uint32_t length, const CancelFlag& cancel) override;

  static constexpr std::chrono::milliseconds control_timeout{5000};
  static constexpr std::chrono::milliseconds wait_slice{100};
  static constexpr std::chrono::milliseconds cancel_grace{2000};

 private:
  struct CachedEndpoint {
    std::mutex lock;  // held for a whole transfer or clear-halt
    EndpointKind kind;
    std::unique_ptr<HostEndpoint> endpoint;
    std::uint16_t max_packet_size;
  };
  using EndpointRef = std::shared_ptr<CachedEndpoint>;

  // Both run under state_mutex_.
  std::expected<EndpointRef, std::int32_t> real_endpoint(std::uint8_t address);
  void evict_endpoints_of(const ClaimedInterface& iface);

  TransferResult handle_locally(const Setup& s, bool& handled);
  TransferResult forward(const Setup& s, std::span<const std::uint8_t> data, std::uint32_t length);

  const UsbipDeviceRecord record_;
  std::unique_ptr<HostDevice> device_;
  std::mutex state_mutex_;
  std::map<std::uint8_t, ClaimedInterface> claimed_;
  std::map<std::uint8_t, EndpointRef> endpoints_;
  std::uint8_t configuration_;
};

// Opens the attached device with this bus id for sharing. Blocks: run it on the blocking pool.
std::expected<std::shared_ptr<UsbDevice>, std::string> open_real_device(UsbHost& host, const std::string& bus_id);
std::expected<std::shared_ptr<UsbDevice>, std::string> open_real_device(const std::string& bus_id);

}  // namespace qel::usb
