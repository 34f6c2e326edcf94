/*
 * Lends a physical device through the host layer. open_real_device finds it by bus id, claims the
 * interfaces of its active configuration and hands them to a RealUsbDevice. Control requests pass
 * through handle_locally first, which keeps the claimed interfaces and cached endpoints in step
 * with the device, and the rest go to forward. endpoint_transfer opens endpoints on first use.
 * state_mutex_ covers the maps during transfers, while each endpoint has its own lock, so a long
 * wait on one does not hold up the others.
 */
#include "usb/backend/real_device.hpp"

#include <algorithm>
#include <cstring>

namespace qel::usb {

namespace {

// The USB/IP bus id field has 32 bytes, the last kept for the terminating zero.
constexpr std::size_t max_bus_id_bytes = 31;
// The length field of a setup packet has 16 bits.
constexpr std::size_t max_control_out = 65535;

std::uint32_t usbip_speed(HostSpeed s) {
  switch (s) {
    case HostSpeed::low: return speed::low;
    case HostSpeed::full: return speed::full;
    case HostSpeed::high: return speed::high;
    case HostSpeed::super:
    case HostSpeed::super_plus: return speed::super;  // USB/IP importers know no faster code
    case HostSpeed::unknown: break;
  }
  // An unknown speed is reported as high speed.
  return speed::high;
}

// Bit 7 of the address gives the direction and the low two attribute bits the transfer type:
// address 0x81 with attributes 2 is bulk_in.
std::optional<EndpointKind> endpoint_kind(std::uint8_t address, std::uint8_t attributes) {
  bool in = (address & 0x80) != 0;
  switch (attributes & 0x03) {
    case 2: return in ? EndpointKind::bulk_in : EndpointKind::bulk_out;
    case 3: return in ? EndpointKind::interrupt_in : EndpointKind::interrupt_out;
    default: return std::nullopt;  // control and isochronous endpoints are not ours to drive
  }
}

}  // namespace

// Bus "1" with ports 2 and 4 gives "1-2.4"; without ports it is "1-". open_real_device compares
// ids in this form, including the shortening below.
std::string usb_bus_id(const HostDeviceInfo& device) {
  std::string id = device.bus + "-";
  for (std::size_t i = 0; i < device.ports.size(); ++i) {
    if (i) id += '.';
    id += std::to_string(device.ports[i]);
  }
  if (id.size() > max_bus_id_bytes) {
    // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut moves left until it
    // stands at a character's start, and the id may end up shorter than 31 bytes.
    std::size_t cut = max_bus_id_bytes;
    while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
    id.resize(cut);
  }
  return id;
}

// Null when the tracked setting is not among the listed ones; callers then treat the interface as
// having no endpoints. The pointer is valid as long as the claimed interface stays in place.
const HostAltSetting* RealUsbDevice::ClaimedInterface::current() const {
  for (const auto& a : alt_settings) {
    if (a.alternate_setting == alt) return &a;
  }
  return nullptr;
}

RealUsbDevice::RealUsbDevice(UsbipDeviceRecord record, std::unique_ptr<HostDevice> device,
                             std::map<std::uint8_t, ClaimedInterface> claimed, std::uint8_t configuration)
    : record_(std::move(record)), device_(std::move(device)), claimed_(std::move(claimed)),
      configuration_(configuration) {}

RealUsbDevice::~RealUsbDevice() {
  // Endpoints first: ending one cancels its pending requests, which needs the device still open.
  endpoints_.clear();
  // Release comes before closing, since it is what gives an interface back to a kernel driver the
  // host layer detached.
  for (const auto& [number, iface] : claimed_) device_->release_interface(number);
  claimed_.clear();
  device_.reset();
}

// Finds the endpoints through the current alternate setting, so it has to run before that setting
// changes. Only the cache's reference is dropped; a transfer in progress keeps its own.
void RealUsbDevice::evict_endpoints_of(const ClaimedInterface& iface) {
  if (const auto* alt = iface.current()) {
    for (const auto& ep : alt->endpoints) endpoints_.erase(ep.address);
  }
}

// Call with state_mutex_ held. Looks in the cache first, then in the current alternate setting of
// each claimed interface, and opens and caches what it finds. An address found nowhere stalls, and
// a failed open answers status other.
std::expected<RealUsbDevice::EndpointRef, std::int32_t> RealUsbDevice::real_endpoint(std::uint8_t address) {
  if (auto it = endpoints_.find(address); it != endpoints_.end()) return it->second;
  for (const auto& [number, iface] : claimed_) {
    const auto* alt = iface.current();
    if (!alt) continue;
    for (const auto& desc : alt->endpoints) {
      if (desc.address != address) continue;
      auto kind = endpoint_kind(address, desc.attributes);
      if (!kind) return std::unexpected(status::stall);
      auto opened = device_->open_endpoint(number, address, *kind);
      if (!opened) return std::unexpected(status::other);
      auto ref = std::make_shared<CachedEndpoint>();
      ref->kind = *kind;
      ref->endpoint = std::move(*opened);
      ref->max_packet_size = desc.max_packet_size;
      endpoints_[address] = ref;
      return ref;
    }
  }
  return std::unexpected(status::stall);
}

// Sets handled when the result is the final answer, which may be a stall; otherwise the returned
// value is a placeholder and the caller forwards the request.
TransferResult RealUsbDevice::handle_locally(const Setup& s, bool& handled) {
  handled = true;
  const std::uint8_t recipient = s.recipient();
  if (s.type() == 0) {
    // Recipient 2 with value 0 asks to clear an endpoint's halt. It goes through the host's own
    // call instead of a plain control request, so the host side resets its data toggle along with
    // the device.
    if (s.request == request::clear_feature && recipient == 2 && s.value == 0) {
      EndpointRef ep;
      {
        std::lock_guard lock(state_mutex_);
        auto found = real_endpoint(static_cast<std::uint8_t>(s.index & 0xff));
        if (!found) return TransferResult::failed(status::stall);
        ep = *found;
      }
      // Taken only after state_mutex_ is released: endpoint_transfer may take state_mutex_ while
      // holding this lock, so nesting them the other way round here could deadlock.
      std::lock_guard ep_lock(ep->lock);
      return TransferResult::failed(ep->endpoint->clear_halt() ? status::ok : status::stall);
    }
    // The host's own USB stack assigns the device address, so the importer's request is
    // acknowledged and not sent on.
    if (s.request == request::set_address) return TransferResult::failed(status::ok);
    if (s.request == request::set_configuration && recipient == 0) {
      std::lock_guard lock(state_mutex_);
      if ((s.value & 0xff) == configuration_) return TransferResult::failed(status::ok);
      // Another configuration cannot be entered while we hold the interfaces of this one; the
      // device is left with nothing claimed rather than in a state we do not know.
      endpoints_.clear();
      for (const auto& [number, iface] : claimed_) device_->release_interface(number);
      // With no interface left, later control requests stall in forward and later endpoint lookups
      // stall in real_endpoint.
      claimed_.clear();
      return TransferResult::failed(status::stall);
    }
    if (s.request == request::set_interface && recipient == 1) {
      std::lock_guard lock(state_mutex_);
      auto it = claimed_.find(static_cast<std::uint8_t>(s.index & 0xff));
      if (it == claimed_.end()) return TransferResult::failed(status::stall);
      // The cached endpoints belong to the old setting, so they go before the switch. If the
      // device refuses, alt keeps its old value and they are reopened on next use.
      evict_endpoints_of(it->second);
      auto alt = static_cast<std::uint8_t>(s.value & 0xff);
      if (!device_->set_alt_setting(it->first, alt)) return TransferResult::failed(status::stall);
      it->second.alt = alt;
      return TransferResult::failed(status::ok);
    }
  }
  handled = false;
  return {};
}

// Chooses a claimed interface to send through, rebuilds the request type and runs the request. The
// lock covers only the choice, not the wait for the device.
TransferResult RealUsbDevice::forward(const Setup& s, std::span<const std::uint8_t> data, std::uint32_t length) {
  std::uint8_t recipient = s.recipient();
  std::optional<std::uint8_t> through;
  {
    std::lock_guard lock(state_mutex_);
    const auto low_index = static_cast<std::uint8_t>(s.index & 0xff);
    if (recipient == 1) {
      if (claimed_.contains(low_index)) through = low_index;
    } else if (recipient == 2) {
      for (const auto& [number, iface] : claimed_) {  // ordered by number: the lowest wins
        const auto* alt = iface.current();
        if (alt && std::ranges::any_of(alt->endpoints, [&](const auto& e) { return e.address == low_index; })) {
          through = number;
          break;
        }
      }
    } else if (!claimed_.empty()) {
      through = claimed_.begin()->first;
    }
  }
  if (!through) return TransferResult::failed(status::stall);

  // Reserved values are folded into defined ones: type 3 goes out as 2, and recipients above 3 as
  // 3. An IN request with type 3 and recipient 5 becomes 0x80 | 0x40 | 0x03 = 0xC3.
  std::uint8_t type = s.type() == 3 ? 2 : s.type();
  if (recipient > 3) recipient = 3;
  HostControlRequest req{static_cast<std::uint8_t>((s.request_type & 0x80) | (type << 5) | recipient),
                         s.request, s.value, s.index, 0, {}};
  if (s.is_in()) {
    // The smaller of the two lengths, which fits 16 bits because the setup packet's own length
    // does.
    req.length = static_cast<std::uint16_t>(std::min<std::uint32_t>(length, s.length));
  } else {
    if (data.size() > max_control_out) return TransferResult::failed(status::invalid);
    req.length = static_cast<std::uint16_t>(data.size());
    req.data = data;
  }
  auto done = device_->control(*through, req, control_timeout);
  if (done.error) return TransferResult::failed(status_of(*done.error));
  if (s.is_in()) {
    if (done.data.size() > req.length) done.data.resize(req.length);
    return TransferResult::in(std::move(done.data));
  }
  return TransferResult::out(data.size());
}

TransferResult RealUsbDevice::control_transfer(const SetupPacket& setup, std::span<const std::uint8_t> data,
                                               std::uint32_t length, const CancelFlag&) {
  // The cancel flag is not consulted: the control timeout bounds the wait.
  const Setup s = Setup::parse(setup);
  bool handled = false;
  auto local = handle_locally(s, handled);
  if (handled) return local;
  return forward(s, data, length);
}

TransferResult RealUsbDevice::endpoint_transfer(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                                                std::uint32_t length, const CancelFlag& cancel) {
  EndpointRef ep;
  {
    std::lock_guard lock(state_mutex_);
    auto found = real_endpoint(endpoint);
    if (!found) return TransferResult::failed(found.error());
    ep = *found;
  }
  // One request at a time per endpoint: wait() returns the next completion whatever request it
  // belongs to, so a second one in flight could receive this one's result.
  std::lock_guard ep_lock(ep->lock);
  const bool in = (endpoint & 0x80) != 0;
  std::optional<HostError> submit_error;
  if (in) {
    // A packet size of 0 becomes 1 to avoid dividing by zero, and an empty read still asks for one
    // packet. With 512-byte packets, a length of 100 becomes 512 and 1025 becomes 1536.
    std::size_t packet = ep->max_packet_size ? ep->max_packet_size : 1;
    std::size_t size = length ? length : 1;
    size = (size + packet - 1) / packet * packet;  // the layer reads whole packets only
    submit_error = ep->endpoint->submit_read(size);
  } else {
    submit_error = ep->endpoint->submit_write(data);
  }
  if (submit_error) return TransferResult::failed(status_of(*submit_error));

  std::optional<HostCompletion> done;
  // Waiting in slices lets the cancel flag be looked at between them.
  while (!(done = ep->endpoint->wait(wait_slice))) {
    if (cancel && cancel->load()) {
      ep->endpoint->cancel_pending();
      // The request may have finished just before the cancellation; its real result is then
      // returned like a normal one.
      done = ep->endpoint->wait(cancel_grace);
      if (!done) {
        // The request is still pending after its cancellation: its late completion would be taken
        // for the next request's, so the endpoint is dropped and reopened on next use.
        std::lock_guard lock(state_mutex_);
        // The entry may already have been evicted and reopened by another thread, so it is erased
        // only if it is still this endpoint. ep keeps the object alive until return, so its
        // destructor, which can wait, does not run under state_mutex_.
        if (auto it = endpoints_.find(endpoint); it != endpoints_.end() && it->second == ep) endpoints_.erase(it);
        return TransferResult::failed(status::cancelled);
      }
      break;
    }
  }
  // A failed read may still carry the bytes that arrived, and they are returned together with the
  // error status.
  const std::int32_t st = done->error ? status_of(*done->error) : status::ok;
  if (in) {
    // Rounding up can bring in more than the importer asked for; the answer must not exceed its
    // length.
    if (done->data.size() > length) done->data.resize(length);
    return TransferResult::in(std::move(done->data), st);
  }
  return TransferResult::out(done->length, st);
}

// Lists the devices afresh, so the id is matched against what is plugged in now. Each failure
// after opening destroys device, which closes it.
std::expected<std::shared_ptr<UsbDevice>, std::string> open_real_device(UsbHost& host, const std::string& bus_id) {
  auto listed = host.list();
  if (!listed) return std::unexpected(listed.error());
  const HostDeviceInfo* info = nullptr;
  for (const auto& d : *listed) {
    if (usb_bus_id(d) == bus_id) {
      info = &d;
      break;
    }
  }
  if (!info) return std::unexpected(std::string("The device was unplugged."));

  auto opened = host.open(*info);
  if (!opened) return std::unexpected("Could not open the device: " + opened.error());
  std::unique_ptr<HostDevice> device = std::move(*opened);

  auto active = device->active_configuration();
  if (!active) return std::unexpected("Could not open the device: " + active.error());
  auto configs = device->configurations();
  if (!configs) return std::unexpected("Could not open the device: " + configs.error());
  auto config = std::ranges::find_if(*configs, [&](const auto& c) { return c.value == *active; });
  if (config == configs->end()) {
    return std::unexpected("The device has no active configuration: " + std::to_string(*active));
  }

  std::map<std::uint8_t, RealUsbDevice::ClaimedInterface> claimed;
  std::vector<std::uint8_t> order;
  for (const auto& iface : config->interfaces) {
    if (claimed.contains(iface.number)) continue;
    if (auto ok = device->claim_interface(iface.number); !ok) {
      // Undoes the earlier claims, newest first, so a failed open leaves no interface taken from
      // this computer.
      for (auto it = order.rbegin(); it != order.rend(); ++it) device->release_interface(*it);
      device.reset();
      return std::unexpected("Interface " + std::to_string(iface.number) + " is in use by this computer's driver (" +
                             ok.error() +
                             "). Devices that macOS drives itself, such as drives, keyboards and many serial "
                             "adapters, can't be shared from a Mac yet.");
    }
    order.push_back(iface.number);
    // Tracking starts at alternate setting 0, the USB default; later changes are recorded by
    // handle_locally.
    claimed[iface.number] = RealUsbDevice::ClaimedInterface{iface.number, 0, iface.alt_settings};
  }

  UsbipDeviceRecord record;
  record.path = "/qel/" + bus_id;
  record.busid = bus_id;
  record.busnum = 1;
  record.devnum = info->address;
  HostSpeed s = device->speed();
  // The opened device's speed is preferred, with the listing's as the fallback; if both are
  // unknown, usbip_speed answers high.
  record.speed = usbip_speed(s != HostSpeed::unknown ? s : info->speed);
  record.idVendor = info->descriptor.idVendor;
  record.idProduct = info->descriptor.idProduct;
  record.bcdDevice = info->descriptor.bcdDevice;
  record.bDeviceClass = info->descriptor.bDeviceClass;
  record.bDeviceSubClass = info->descriptor.bDeviceSubClass;
  record.bDeviceProtocol = info->descriptor.bDeviceProtocol;
  record.bConfigurationValue = *active;
  record.bNumConfigurations = info->descriptor.bNumConfigurations;
  record.bNumInterfaces = static_cast<std::uint8_t>(claimed.size());
  return std::make_shared<RealUsbDevice>(std::move(record), std::move(device), std::move(claimed), *active);
}

// Uses the process-wide libusb host; the overload above takes another UsbHost, such as a scripted
// fake.
std::expected<std::shared_ptr<UsbDevice>, std::string> open_real_device(const std::string& bus_id) {
  return open_real_device(libusb_host(), bus_id);
}

}  // namespace qel::usb
