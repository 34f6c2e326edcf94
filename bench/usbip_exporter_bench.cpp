// Bulk loopback through the USB/IP exporter with the emulated device over in-process channels:
// 64 KiB OUT + IN pairs. Prints the throughput (one URB at a time, and eight pairs in flight as an
// importer pipelines them) and the latency the exporter adds to each URB: the time from handing the
// request to the exporter until its reply arrives, minus the time the device itself spent on it.
// USB 2.0 high speed carries about 40 MB/s in practice; the exporter should be far from that.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "usb/backend/emulated_device.hpp"
#include "usb/exporter/usbip_exporter.hpp"
#include "usb/exporter/usbip_wire.hpp"

using namespace qel;
using namespace qel::usb;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t chunk_size = 64 * 1024;

// Records how long each endpoint transfer spent inside the device.
class TimedDevice final : public UsbDevice {
 public:
  explicit TimedDevice(std::shared_ptr<UsbDevice> inner) : inner_(std::move(inner)) {}
  UsbipDeviceRecord describe() const override { return inner_->describe(); }
  TransferResult control_transfer(const SetupPacket& s, std::span<const std::uint8_t> d, std::uint32_t l,
                                  const CancelFlag& c) override {
    return inner_->control_transfer(s, d, l, c);
  }
  TransferResult endpoint_transfer(std::uint8_t ep, std::span<const std::uint8_t> d, std::uint32_t l,
                                   const CancelFlag& c) override {
    auto t0 = Clock::now();
    auto r = inner_->endpoint_transfer(ep, d, l, c);
    auto took = Clock::now() - t0;
    std::lock_guard lock(mutex_);
    device_time_.push_back(took);
    return r;
  }
  Clock::duration take_device_time() {
    std::lock_guard lock(mutex_);
    Clock::duration sum{};
    for (auto d : device_time_) sum += d;
    device_time_.clear();
    return sum;
  }

 private:
  std::shared_ptr<UsbDevice> inner_;
  std::mutex mutex_;
  std::vector<Clock::duration> device_time_;
};

Chunk urb(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep, std::uint32_t length, const Chunk& data) {
  Chunk b(48 + data.size(), 0);
  usbip::put_u32(b.data(), 1);
  usbip::put_u32(b.data() + 4, seqnum);
  usbip::put_u32(b.data() + 12, direction);
  usbip::put_u32(b.data() + 16, ep);
  usbip::put_u32(b.data() + 24, length);
  std::copy(data.begin(), data.end(), b.begin() + 48);
  return b;
}

Chunk import_request() {
  Chunk b(40, 0);
  usbip::put_u16(b.data(), 0x0111);
  usbip::put_u16(b.data() + 2, 0x8003);
  std::string id = "emulated-1";
  std::copy(id.begin(), id.end(), b.begin() + 8);
  return b;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  auto timed = std::make_shared<TimedDevice>(std::make_shared<EmulatedLoopbackDevice>("emulated-1"));
  ChunkChannel inbound(256), outbound(256);
  boost::asio::co_spawn(runtime::Runtime::get().executor(), usbip_exporter("emulated-1", timed, inbound, outbound),
                        boost::asio::detached);
  inbound.send_blocking(import_request());
  outbound.receive_blocking();

  Chunk payload(chunk_size);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  std::uint32_t seqnum = 0;

  // Sequential: one URB in flight, so each round trip is one URB's whole latency.
  const int pairs = 2000;
  std::vector<double> added_us;
  added_us.reserve(2 * pairs);
  for (int warm = 0; warm < 100; ++warm) {
    inbound.send_blocking(urb(++seqnum, 0, 1, chunk_size, payload));
    outbound.receive_blocking();
    inbound.send_blocking(urb(++seqnum, 1, 1, chunk_size, {}));
    outbound.receive_blocking();
  }
  timed->take_device_time();
  auto started = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    for (int dir = 0; dir < 2; ++dir) {
      Chunk request = dir == 0 ? urb(++seqnum, 0, 1, chunk_size, payload) : urb(++seqnum, 1, 1, chunk_size, {});
      auto t0 = Clock::now();
      inbound.send_blocking(std::move(request));
      auto reply = outbound.receive_blocking();
      auto round_trip = Clock::now() - t0;
      auto in_device = timed->take_device_time();
      if (!reply || (dir == 1 && reply->size() != 48 + chunk_size)) {
        std::fprintf(stderr, "unexpected reply\n");
        return 1;
      }
      added_us.push_back(std::chrono::duration<double, std::micro>(round_trip - in_device).count());
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  double sequential_mbs = 2.0 * pairs * chunk_size / seconds / 1e6;

  // Pipelined: eight OUT + IN pairs in flight, as an importer queues them.
  const int rounds = 500, depth = 8;
  started = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < depth; ++k) {
      inbound.send_blocking(urb(++seqnum, 0, 1, chunk_size, payload));
      inbound.send_blocking(urb(++seqnum, 1, 1, chunk_size, {}));
    }
    for (int k = 0; k < 2 * depth; ++k) outbound.receive_blocking();
  }
  seconds = std::chrono::duration<double>(Clock::now() - started).count();
  double pipelined_mbs = 2.0 * rounds * depth * chunk_size / seconds / 1e6;

  std::printf("usbip exporter, emulated loopback, 64 KiB OUT + IN pairs over in-process channels\n");
  std::printf("  throughput, one URB at a time:      %8.1f MB/s\n", sequential_mbs);
  std::printf("  throughput, 8 pairs in flight:      %8.1f MB/s\n", pipelined_mbs);
  std::printf("  added latency per URB, median:      %8.1f us\n", percentile(added_us, 0.5));
  std::printf("  added latency per URB, 99th pct:    %8.1f us\n", percentile(added_us, 0.99));
  std::printf("  (USB 2.0 high speed: about 40 MB/s in practice)\n");
  inbound.close();
  return 0;
}
