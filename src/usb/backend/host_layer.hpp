#pragma once
// Our own narrow view of the USB host access layer. `RealUsbDevice` talks only to these classes,
// so its rules (which requests stay local, which interface a request goes through, how reads are
// sized and cancelled) can be exercised against a scripted fake; libusb_host.cpp is the one
// implementation that reaches hardware.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "usb/backend/usb_device.hpp"

namespace qel::usb {

enum class HostSpeed { unknown, low, full, high, super, super_plus };

struct HostEndpointDescriptor {
  std::uint8_t address = 0;          // bit 7 set for IN
  std::uint8_t attributes = 0;       // low two bits: 0 control, 1 isochronous, 2 bulk, 3 interrupt
  std::uint16_t max_packet_size = 0;
};

struct HostAltSetting {
  std::uint8_t alternate_setting = 0;
  std::vector<HostEndpointDescriptor> endpoints;
};

struct HostInterface {
  std::uint8_t number = 0;
  std::vector<HostAltSetting> alt_settings;
};

struct HostConfiguration {
  std::uint8_t value = 0;  // bConfigurationValue
  std::vector<HostInterface> interfaces;
};

struct HostDeviceDescriptor {
  std::uint16_t idVendor = 0;
  std::uint16_t idProduct = 0;
  std::uint16_t bcdDevice = 0;
  std::uint8_t bDeviceClass = 0;
  std::uint8_t bDeviceSubClass = 0;
  std::uint8_t bDeviceProtocol = 0;
  std::uint8_t bNumConfigurations = 0;
};

// One attached device as the listing reports it.
struct HostDeviceInfo {
  std::string bus;                   // the layer's bus identifier
  std::vector<std::uint8_t> ports;   // hub port chain from the root hub down
  std::uint8_t address = 0;          // address on the bus
  HostSpeed speed = HostSpeed::unknown;
  HostDeviceDescriptor descriptor;
  std::shared_ptr<void> handle;      // the layer's own reference to the device
};

enum class EndpointKind { bulk_in, bulk_out, interrupt_in, interrupt_out };

struct HostCompletion {
  std::optional<HostError> error;    // none: success
  std::vector<std::uint8_t> data;    // bytes read (a failed read keeps what had arrived)
  std::uint64_t length = 0;          // bytes transferred
};

// An opened bulk or interrupt endpoint with its queue of pending requests.
class HostEndpoint {
 public:
  virtual ~HostEndpoint() = default;  // cancels whatever is still pending
  // Nothing when the request was queued, else why the layer refused it.
  virtual std::optional<HostError> submit_read(std::size_t size) = 0;
  virtual std::optional<HostError> submit_write(std::span<const std::uint8_t> data) = 0;
  // The next completed request, or nothing when none completed within the timeout.
  virtual std::optional<HostCompletion> wait(std::chrono::milliseconds timeout) = 0;
  virtual void cancel_pending() = 0;
  virtual bool clear_halt() = 0;
};

struct HostControlRequest {
  std::uint8_t request_type;  // direction, type and recipient as they go out
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t length;       // IN: the read size; OUT: data.size()
  std::span<const std::uint8_t> data;
};

// An opened device.
class HostDevice {
 public:
  virtual ~HostDevice() = default;  // closes the device
  virtual HostSpeed speed() = 0;
  virtual std::expected<std::uint8_t, std::string> active_configuration() = 0;
  virtual std::expected<std::vector<HostConfiguration>, std::string> configurations() = 0;
  virtual std::expected<void, std::string> claim_interface(std::uint8_t number) = 0;
  virtual void release_interface(std::uint8_t number) = 0;
  virtual bool set_alt_setting(std::uint8_t interface, std::uint8_t alt) = 0;
  // Sent through a claimed interface; a request still running at the timeout is cancelled.
  virtual HostCompletion control(std::uint8_t interface, const HostControlRequest& req,
                                 std::chrono::milliseconds timeout) = 0;
  virtual std::expected<std::unique_ptr<HostEndpoint>, std::string> open_endpoint(
      std::uint8_t interface, std::uint8_t address, EndpointKind kind) = 0;
};

class UsbHost {
 public:
  virtual ~UsbHost() = default;
  virtual std::expected<std::vector<HostDeviceInfo>, std::string> list() = 0;
  virtual std::expected<std::unique_ptr<HostDevice>, std::string> open(const HostDeviceInfo& info) = 0;
};

// The libusb-1.0 implementation, one per process.
UsbHost& libusb_host();

}  // namespace qel::usb
