// Reading a 4 MiB `bytes` argument: throughput over its JSON text and the peak memory it takes
// besides the text itself. Prints its figures; the targets are 300 MB/s and 2x the chunk size.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "lib/args.hpp"

namespace {
std::atomic<std::size_t> g_current{0}, g_peak{0};
}

void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  std::size_t now = g_current.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_current.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

int main() {
  constexpr std::size_t chunk = 4 * 1024 * 1024;
  std::string text = "{\"id\":\"0123456789abcdef0123456789abcdef\",\"offset\":0,\"data\":[";
  for (std::size_t i = 0; i < chunk; ++i) {
    if (i) text += ',';
    text += std::to_string((i * 131 + 7) & 0xff);
  }
  text += "]}";

  constexpr int rounds = 20;
  std::size_t extra_peak = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::string copy = text;  // the shell hands the dispatcher its own copy of the text
    std::size_t base = g_current.load();
    g_peak.store(base);
    auto payload = qel::lib::Payload::json(std::move(copy));
    auto bytes = qel::lib::ArgReader("transfer_append", *payload).bytes("data");
    if (!bytes || bytes->size() != chunk) {
      std::fprintf(stderr, "wrong result\n");
      return 1;
    }
    extra_peak = std::max(extra_peak, g_peak.load() - base);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double mbps = static_cast<double>(text.size()) * rounds / seconds / 1e6;
  std::printf("bytes argument of %zu values (%.1f MB of JSON): %.0f MB/s; peak extra memory %.2f MiB = %.2fx the chunk\n",
              chunk, static_cast<double>(text.size()) / 1e6, mbps, static_cast<double>(extra_peak) / 1048576.0,
              static_cast<double>(extra_peak) / static_cast<double>(chunk));
  return 0;
}
