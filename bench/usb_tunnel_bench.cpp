// Bulk loopback through the whole road of a share: a daemon on loopback speaking USB/IP in
// WebSocket frames -> the tunnel (plain ws) -> the exporter -> the emulated device, and back.
// Prints the latency of one 64 KiB OUT + 64 KiB IN pair, and the throughput with several pairs
// in flight. The daemon's side (its WebSocket thread, and this program's main thread playing the
// USB/IP client) is shown apart: the CPU it used, and how much of the run it was busy, so that a
// figure limited by the stand-in and not by the tunnel is seen as such.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <vector>

#include "lib/context.hpp"
#include "usb/backend/emulated_device.hpp"
#include "usb/mod/tunnel_session.hpp"
#include "usb/mod/tunnel_url.hpp"
#include "usb_mod/test_daemon.hpp"
#include "usb_mod/usbip_peer.hpp"

namespace {

using namespace qel;
using namespace qel::usb::test;
using Clock = std::chrono::steady_clock;

class BenchApp : public lib::AppHandle {
 public:
  lib::StateRegistry& state() override { return state_; }
  const lib::Context& context() const override { return lib::context(); }
  void emit(std::string_view, const boost::json::value&) override {}
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return std::filesystem::temp_directory_path();
  }

 private:
  lib::StateRegistry state_;
};

constexpr std::uint32_t urb = 64 * 1024;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds used so far: the daemon's thread, this main thread (the USB/IP client), the process.
struct CpuUse {
  double daemon = 0;
  double client = 0;
  double process = 0;
  static CpuUse now(TestDaemon& d) {
    return {d.thread_cpu_seconds(), cpu_seconds(CLOCK_THREAD_CPUTIME_ID), cpu_seconds(CLOCK_PROCESS_CPUTIME_ID)};
  }
};

}  // namespace

int main() {
  TestDaemon daemon({.no_delay = std::getenv("QEL_BENCH_DAEMON_NODELAY") != nullptr});
  auto app = std::make_shared<BenchApp>();
  auto stop = std::make_shared<runtime::Signal>();
  std::promise<usb::SessionOutcome> ended;
  auto outcome = ended.get_future();
  boost::asio::co_spawn(runtime::Runtime::get().executor(),
                        usb::usb_tunnel_session(*usb::tunnel_url(daemon.base_url(), "bench"), DaemonOptions{}.token, "emulated-1",
                                                std::make_shared<usb::EmulatedLoopbackDevice>("emulated-1"), app,
                                                "bench", stop),
                        [&ended](std::exception_ptr, usb::SessionOutcome o) { ended.set_value(std::move(o)); });
  auto conn = daemon.wait_connection();
  if (!conn) {
    std::fprintf(stderr, "the tunnel did not connect\n");
    return 1;
  }
  conn->send_binary(import_request("emulated-1"));
  if (!conn->next_binary()) return 1;

  const Bytes payload = pattern(urb, 3);
  std::uint32_t seq = 1;

  // Latency: one pair at a time.
  std::vector<double> pair_ms;
  const int rounds = 400;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    conn->send_binary(submit(seq++, 0, 1, urb, payload));
    conn->send_binary(submit(seq++, 1, 1, urb));
    auto a = parse_ret(conn->next_binary());
    auto b = parse_ret(conn->next_binary());
    if (!a || !b) return 1;
    const auto& in = a->data.empty() ? b->data : a->data;
    if (in != payload) {
      std::fprintf(stderr, "loopback mismatch\n");
      return 1;
    }
    if (i >= 20) pair_ms.push_back(ms(Clock::now() - t0));
  }
  std::sort(pair_ms.begin(), pair_ms.end());
  auto pct = [&](double p) { return pair_ms[static_cast<std::size_t>(p * (pair_ms.size() - 1))]; };

  // Throughput: `depth` pairs in flight.
  for (int depth : {1, 4, 8}) {
    const int pairs = 1500;
    int sent = 0, echoed = 0;
    const CpuUse cpu0 = CpuUse::now(daemon);
    auto t0 = Clock::now();
    for (; sent < depth; ++sent) {
      conn->send_binary(submit(seq++, 0, 1, urb, payload));
      conn->send_binary(submit(seq++, 1, 1, urb));
    }
    while (echoed < pairs) {
      auto r = parse_ret(conn->next_binary());
      if (!r) return 1;
      if (r->data.empty()) continue;  // an OUT's answer
      if (r->data.size() != urb) {
        std::fprintf(stderr, "short read\n");
        return 1;
      }
      ++echoed;
      if (sent < pairs) {
        conn->send_binary(submit(seq++, 0, 1, urb, payload));
        conn->send_binary(submit(seq++, 1, 1, urb));
        ++sent;
      }
    }
    // Collect the remaining OUT answers.
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const CpuUse cpu1 = CpuUse::now(daemon);
    const double daemon_cpu = cpu1.daemon - cpu0.daemon, client_cpu = cpu1.client - cpu0.client;
    const double tunnel_cpu = (cpu1.process - cpu0.process) - daemon_cpu - client_cpu;
    const double mb = static_cast<double>(pairs) * urb / 1e6;
    std::printf("usb tunnel bulk loopback, 64 KiB URBs, %d pair(s) in flight: %.1f MB/s each way (%d pairs in %.2f s); "
                "CPU per pair: tunnel, exporter and device %.0f us; daemon side %.0f us (its WebSocket thread busy %.0f%%, "
                "its USB/IP client %.0f%% of the run)\n",
                depth, mb / seconds, pairs, seconds, tunnel_cpu / pairs * 1e6, (daemon_cpu + client_cpu) / pairs * 1e6,
                daemon_cpu / seconds * 100, client_cpu / seconds * 100);
    // Drain OUT answers still on their way so the next run starts clean.
    auto until = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < until && conn->next(std::chrono::milliseconds(50))) {
    }
  }
  std::printf("usb tunnel 64 KiB OUT + 64 KiB IN round trip: median %.3f ms, p90 %.3f ms, p99 %.3f ms (%zu samples)\n",
              pct(0.5), pct(0.9), pct(0.99), pair_ms.size());

  stop->fire();
  if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 1;
  return 0;
}
