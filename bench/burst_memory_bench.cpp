// Resident memory after a burst of hundreds of concurrent commands through the real dispatcher
// (reads of staged transfer chunks, reads that wait on slow storage first, history saves, each
// on a blocking-pool thread),
// right after the burst and once the pool's threads have left. Each allocator setting runs in a
// process of its own, since the arena count is fixed before the first thread starts; "shipped"
// is what the program sets at start. Prints its figures.
//
// usage: burst_memory_bench [unbounded|arena-cap|trim|shipped]  (no argument: all four)

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.hpp"
#include "bench_app.hpp"
#include "lib/dispatcher.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace qel;

namespace {

constexpr int burst_size = 400;
constexpr int bursts = 3;
constexpr std::size_t chunk = 4 * 1024 * 1024;  // the largest chunk a read may ask for

using bench::BenchApp;

double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  }
  return -1;
}

int threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

double in_use_mb() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024 * 1024);
}

std::string save_args(int n) {
  json::array turns;
  for (int i = 1; i <= 200; ++i) {
    turns.push_back(json::object{{"id", "t" + std::to_string(i)},
                                 {"seq", i},
                                 {"rev", 1},
                                 {"cursor", nullptr},
                                 {"data", std::string(2048 + static_cast<std::size_t>(n % 97), static_cast<char>('a' + i % 26))}});
  }
  std::string id = "c" + std::to_string(n % 50);
  return json::serialize(json::object{{"machine", "m"},
                                      {"conversation", {{"id", id}, {"session", "{}"}, {"syncRev", 1}}},
                                      {"turns", std::move(turns)},
                                      {"replace", true},
                                      {"keep", json::array{json::value(id)}}});
}

// The program's commands plus one whose blocking job waits on slow storage before it reads a
// chunk of the staged file, as a read from a slow disk or device does: while it waits, every
// new command needs a new pool thread.
const lib::CommandTable& bench_table() {
  static const lib::CommandTable table = [] {
    lib::CommandTable t = lib::command_table();
    lib::add_task_command(t, "slow_read", [](lib::CommandContext& ctx) -> boost::asio::awaitable<lib::CommandResult> {
      auto path = ctx.app.app_data_dir().value() / "transfers" / "0123456789abcdef0123456789abcdef";
      auto job = [path] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<char> bytes(chunk / 4);
        std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes.size();
      };
      auto r = co_await runtime::blocking(std::move(job));
      co_return boost::json::value(r.value_or(0));
    });
    return t;
  }();
  return table;
}

// Sends `burst_size` commands at once and waits for every answer; answers the failures.
int burst(const std::shared_ptr<BenchApp>& app, const std::string& transfer_id) {
  std::vector<std::promise<bool>> done(burst_size);
  for (int i = 0; i < burst_size; ++i) {
    std::string name, args;
    if (i % 4 == 0) {
      name = "transfer_read";
      args = json::serialize(json::object{{"id", transfer_id}, {"offset", 0}, {"length", chunk}});
    } else if (i % 4 != 3) {
      name = "slow_read";
      args = "{}";
    } else {
      name = "history_save";
      args = save_args(i);
    }
    lib::command_dispatcher(bench_table(),
                            lib::Call{name, *lib::Payload::json(std::move(args)), app, [&done, i](lib::Reply r) {
                                        done[static_cast<std::size_t>(i)].set_value(r.kind != lib::Reply::Kind::error);
                                      }});
  }
  int failures = 0;
  for (auto& d : done) failures += d.get_future().get() ? 0 : 1;
  return failures;
}

int run_mode(const std::string& mode) {
  if (mode == "arena-cap") runtime::bound_allocator({.cap_arenas = true, .trim_when_pool_empties = false});
  else if (mode == "trim") runtime::bound_allocator({.cap_arenas = false, .trim_when_pool_empties = true});
  else if (mode == "shipped") runtime::bound_allocator();
  else if (mode != "unbounded") return 2;

  fs::path root = fs::temp_directory_path() / ("qel-burst-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(root / "transfers");
  const std::string transfer_id = "0123456789abcdef0123456789abcdef";
  {
    std::ofstream staged(root / "transfers" / transfer_id, std::ios::binary);
    std::string bytes(chunk, 'z');
    staged.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto app = std::make_shared<BenchApp>(root);
  double before = resident_mb();
  double after_burst = 0;
  int failures = 0;
  std::atomic<bool> sampling{true};
  std::atomic<int> most_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      most_threads = std::max(most_threads.load(), threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int b = 0; b < bursts; ++b) {
    failures += burst(app, transfer_id);
    after_burst = std::max(after_burst, resident_mb());
  }
  sampling = false;
  sampler.join();
  double in_use_after_burst = in_use_mb();
  // The pool's threads leave after 10 s without work.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  std::printf("%-10s  start %4.0f MB; after %d bursts of %d commands (up to %d threads): resident %5.0f MB, in use"
              " %4.0f MB; once the pool is empty: resident %5.0f MB, in use %4.0f MB%s\n",
              mode.c_str(), before, bursts, burst_size, most_threads.load(), after_burst, in_use_after_burst,
              resident_mb(), in_use_mb(), failures ? " FAILED COMMANDS" : "");
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(root, ec);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return run_mode(argv[1]);
  int status = 0;
  for (const char* mode : {"unbounded", "arena-cap", "trim", "shipped"}) {
    pid_t child = ::fork();
    if (child == 0) {
      ::execl("/proc/self/exe", argv[0], mode, static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int s = 0;
    ::waitpid(child, &s, 0);
    if (!WIFEXITED(s) || WEXITSTATUS(s) != 0) status = 1;
  }
  return status;
}
