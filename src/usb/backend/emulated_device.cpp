/*
 * Answers USB requests from memory: control requests from fixed descriptor tables, bulk transfers
 * through one byte queue shared by both endpoints. endpoint_transfer appends each OUT payload as a
 * chunk under mutex_, and an IN read takes bytes from the front, waiting while nothing is held.
 * Chunk borders are not kept, so a read may end inside a chunk or span several. Writers and
 * simulate_unplug raise wake_counter_ and signal wake_ to rouse waiting readers.
 */
#include "usb/backend/emulated_device.hpp"

#include <algorithm>
#include <array>

namespace qel::usb {

namespace {

constexpr std::array<std::uint8_t, 18> device_descriptor{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09,
                                                         0x12, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
constexpr std::array<std::uint8_t, 32> configuration_descriptor{
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,  // interface 0
    0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00,              // endpoint 0x01 bulk OUT, 512
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00};             // endpoint 0x81 bulk IN, 512
constexpr std::array<std::uint8_t, 10> qualifier_descriptor{0x0A, 0x06, 0x00, 0x02, 0x00,
                                                            0x00, 0x00, 0x40, 0x01, 0x00};
constexpr std::array<std::uint8_t, 4> language_ids{0x04, 0x03, 0x09, 0x04};

// The texts are ASCII, so each character is one UTF-16 code unit.
std::vector<std::uint8_t> string_descriptor(std::string_view text) {
  // The first byte is the whole descriptor's length: "Qel" gives 2 + 2 * 3 = 8. It is a single
  // byte, so a text may have at most 126 characters.
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
  for (char c : text) {
    d.push_back(static_cast<std::uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

}  // namespace

// These figures are written by hand, not read from the descriptor tables above, so a change to one
// may need the matching change in the other.
UsbipDeviceRecord EmulatedLoopbackDevice::describe() const {
  UsbipDeviceRecord r;
  r.path = "/qel/emulated/loopback";
  r.busid = bus_id_;
  r.busnum = 1;
  r.devnum = 2;
  r.speed = speed::high;
  r.idVendor = 0x1209;
  r.idProduct = 0x0001;
  r.bcdDevice = 0x0100;
  r.bConfigurationValue = 1;
  r.bNumConfigurations = 1;
  r.bNumInterfaces = 1;
  return r;
}

TransferResult EmulatedLoopbackDevice::control_transfer(const SetupPacket& setup, std::span<const std::uint8_t>,
                                                        std::uint32_t length, const CancelFlag&) {
  if (unplugged_) return TransferResult::failed(status::device_gone);
  const Setup s = Setup::parse(setup);
  // Bits 5 and 6 hold the request type; zero is a standard request, and class or vendor requests
  // stall.
  if ((s.request_type & 0x60) != 0) return TransferResult::failed(status::stall);

  std::vector<std::uint8_t> descriptor;
  switch (s.request) {
    case request::get_status: descriptor = {0, 0}; break;
    case request::clear_feature:
    case request::set_address:
    case request::set_configuration:
    // Accepted without effect: the answer carries status ok and no data, and no state changes
    // here.
    case request::set_interface: return TransferResult::failed(status::ok);
    case request::get_descriptor: {
      // The value packs the descriptor type above the index: 0x0302 asks for type 3, index 2, the
      // "Qel USB/IP loopback" text.
      const std::uint8_t type = s.value >> 8, index = s.value & 0xff;
      if (type == 1) {
        descriptor.assign(device_descriptor.begin(), device_descriptor.end());
      } else if (type == 2) {
        descriptor.assign(configuration_descriptor.begin(), configuration_descriptor.end());
      } else if (type == 6) {
        descriptor.assign(qualifier_descriptor.begin(), qualifier_descriptor.end());
      } else if (type == 3) {
        switch (index) {
          case 0: descriptor.assign(language_ids.begin(), language_ids.end()); break;
          case 1: descriptor = string_descriptor("Qel"); break;
          case 2: descriptor = string_descriptor("Qel USB/IP loopback"); break;
          case 3: descriptor = string_descriptor("0001"); break;
          default: return TransferResult::failed(status::stall);
        }
      } else {
        return TransferResult::failed(status::stall);
      }
      break;
    }
    default: return TransferResult::failed(status::stall);
  }
  // The shortest of the three wins, so a host that first asks for 9 bytes of the 32-byte
  // configuration gets exactly 9.
  std::size_t n = std::min<std::size_t>({length, s.length, descriptor.size()});
  descriptor.resize(n);
  return TransferResult::in(std::move(descriptor));
}

TransferResult EmulatedLoopbackDevice::endpoint_transfer(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                                                         std::uint32_t length, const CancelFlag& cancel) {
  if (unplugged_) return TransferResult::failed(status::device_gone);
  if (endpoint == 0x01) {
    {
      std::lock_guard lock(mutex_);
      // A write is taken whole or not at all: with 1048000 bytes held, 600 more would pass
      // 1048576, so it stalls and the queue is unchanged.
      if (held_ + data.size() > buffer_limit) return TransferResult::failed(status::stall);
      if (!data.empty()) chunks_.emplace_back(data.begin(), data.end());
      held_ += data.size();
      wake_counter_.fetch_add(1);
    }
    wake_.notify_all();
    return TransferResult::out(data.size());
  }
  if (endpoint == 0x81) {
    std::unique_lock lock(mutex_);
    while (true) {
      if (unplugged_) return TransferResult::failed(status::device_gone);
      // The flag first: a read unlinked while it waited has no one left to answer, so bytes
      // that arrive after the unlink must stay for the next read.
      if (cancel && cancel->load()) return TransferResult::failed(status::cancelled);
      // A read does not wait to be filled: asking for 512 with 100 held returns those 100 at once.
      if (held_ > 0) return TransferResult::in(take(std::min<std::size_t>(length, held_)));
      // Noted while mutex_ is held, and writers raise the counter under the same mutex, so no
      // write can slip in unnoticed between this line and the wait.
      const std::uint32_t noted = wake_counter_.load();
      // Setting the cancel flag does not signal wake_, so the 50 ms slice bounds how long a
      // cancelled read keeps sleeping.
      wake_.wait_for(lock, wait_slice, [&] { return wake_counter_.load() != noted || unplugged_; });
    }
  }
  return TransferResult::failed(status::stall);
}

void EmulatedLoopbackDevice::simulate_unplug() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a reader between its own test and its wait cannot miss the
    // wake-up.
    unplugged_ = true;
    wake_counter_.fetch_add(1);
  }
  wake_.notify_all();
}

std::size_t EmulatedLoopbackDevice::buffered() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// Needs n to be no more than held_, or chunks_ would run empty inside the loop. With chunks of 5
// and 3 bytes, take(6) copies 5, drops that chunk, copies 1 more and leaves front_read_ at 1 and
// held_ at 2.
std::vector<std::uint8_t> EmulatedLoopbackDevice::take(std::size_t n) {
  std::vector<std::uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    auto& front = chunks_.front();
    std::size_t part = std::min(n - out.size(), front.size() - front_read_);
    out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(front_read_),
               front.begin() + static_cast<std::ptrdiff_t>(front_read_ + part));
    front_read_ += part;
    if (front_read_ == front.size()) {
      chunks_.pop_front();
      front_read_ = 0;
    }
  }
  held_ -= n;
  return out;
}

}  // namespace qel::usb
