// Transfers: what staging, placing and chunked reads and writes cost on this machine.
//   1. transfer_stage (copy + SHA-256) and transfer_digest of a 1 GiB file, against `cp` followed
//      by `sha256sum` of the same file in the same run (ratio below 1 = faster than the tools);
//   2. transfer_place of a 1 GiB staged file into a folder on the same volume (must link, not copy);
//   3. transfer_read and transfer_append of 4 MiB chunks through the dispatcher, with the chunk
//      as the page sends it (a JSON array of byte values), every append flushed to disk.
// All files live in a temporary folder that is deleted at the end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "lib/context.hpp"
#include "lib/dispatcher.hpp"
#include "transfers/staging.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

class BenchApp : public qel::lib::AppHandle {
 public:
  explicit BenchApp(fs::path data) : data_(std::move(data)) {}
  qel::lib::StateRegistry& state() override { return state_; }
  const qel::lib::Context& context() const override { return qel::lib::context(); }
  void emit(std::string_view, const boost::json::value&) override {}
  std::expected<fs::path, std::string> app_data_dir() const override { return data_; }

 private:
  fs::path data_;
  qel::lib::StateRegistry state_;
};

qel::lib::Reply call(const std::shared_ptr<BenchApp>& app, const std::string& name, std::string args) {
  std::promise<qel::lib::Reply> done;
  auto answer = done.get_future();
  auto payload = qel::lib::Payload::json(std::move(args));
  qel::lib::command_dispatcher(qel::lib::command_table(),
                               qel::lib::Call{name, std::move(*payload), app, [&](qel::lib::Reply r) { done.set_value(std::move(r)); }});
  auto r = answer.get();
  if (r.kind == qel::lib::Reply::Kind::error) {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), r.body.c_str());
    std::exit(1);
  }
  return r;
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double run_shell(const std::string& command) {
  auto start = clock_type::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

void write_random_file(const fs::path& path, std::size_t size) {
  std::mt19937_64 gen(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < size; done += block.size() * 8) {
    for (auto& v : block) v = gen();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

}  // namespace

int main() {
  constexpr std::size_t gib = 1ull << 30;
  constexpr std::size_t chunk = 4ull << 20;
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("qel-transfers-bench-" + std::to_string(rd()));
  fs::create_directories(root / "out");
  auto app = std::make_shared<BenchApp>(root / "data");
  const std::string id = "0123456789abcdef0123456789abcdef";
  const fs::path source = root / "source.bin";
  write_random_file(source, gib);
  const std::string q = "'" + root.string() + "'";

  // 1. Staging + digest against cp + sha256sum, best of three rounds each, interleaved so that
  //    both see the same page cache.
  double best_tools = 1e9, best_stage = 1e9, best_digest = 1e9;
  for (int round = 0; round < 3; ++round) {
    best_tools = std::min(best_tools, run_shell("cp " + q + "/source.bin " + q + "/out/copy.bin && sha256sum " + q +
                                                "/out/copy.bin > /dev/null"));
    fs::remove(root / "out" / "copy.bin");
    auto start = clock_type::now();
    call(app, "transfer_stage", R"({"id":")" + id + R"(","source":")" + source.string() + R"("})");
    best_stage = std::min(best_stage, seconds_since(start));
    start = clock_type::now();
    call(app, "transfer_digest", R"({"id":")" + id + R"("})");
    best_digest = std::min(best_digest, seconds_since(start));
  }
  std::printf("stage 1 GiB (copy + SHA-256): %.3f s; cp + sha256sum: %.3f s; ratio %.2f\n", best_stage, best_tools,
              best_stage / best_tools);
  std::printf("stage + digest 1 GiB: %.3f s; ratio to cp + sha256sum %.2f (transfer_digest alone %.3f s, %.0f MB/s)\n",
              best_stage + best_digest, (best_stage + best_digest) / best_tools, best_digest, gib / best_digest / 1e6);

  // 2. Placing the staged gigabyte on the same volume.
  {
    // A received file has had every chunk flushed; flush the staged copy likewise, so that the
    // placement's own folder flush does not time the write-back of the upload copy.
    const fs::path staged_path = root / "data" / "transfers" / id;
    int fd = ::open(staged_path.c_str(), O_RDONLY);
    ::fsync(fd);
    ::close(fd);
    struct stat staged{};
    ::stat(staged_path.c_str(), &staged);
    auto start = clock_type::now();
    auto r = call(app, "transfer_place", R"({"id":")" + id + R"(","dir":")" + (root / "out").string() +
                                             R"(","name":"placed.bin"})");
    double took = seconds_since(start);
    struct stat placed{};
    ::stat((root / "out" / "placed.bin").c_str(), &placed);
    std::printf("place 1 GiB on the same volume: %.3f ms, %s\n", took * 1e3,
                placed.st_ino == staged.st_ino ? "linked (no copy)" : "COPIED");
  }

  // 3. Chunks through the dispatcher: 64 appends of 4 MiB (256 MiB, each flushed), then reads.
  {
    const std::string down = "fedcba9876543210fedcba9876543210";
    std::string data = "[";
    for (std::size_t i = 0; i < chunk; ++i) {
      if (i) data += ',';
      data += std::to_string((i * 131 + 7) & 0xff);
    }
    data += "]";
    constexpr int chunks = 64;
    double append_total = 0;
    for (int i = 0; i < chunks; ++i) {
      std::string args = R"({"id":")" + down + R"(","offset":)" + std::to_string(i * chunk) + R"(,"data":)" + data + "}";
      auto start = clock_type::now();
      call(app, "transfer_append", std::move(args));
      append_total += seconds_since(start);
    }
    auto start = clock_type::now();
    for (int i = 0; i < chunks; ++i) {
      auto r = call(app, "transfer_read", R"({"id":")" + down + R"(","offset":)" + std::to_string(i * chunk) +
                                              R"(,"length":)" + std::to_string(chunk) + "}");
      if (r.body.size() != chunk) std::exit(1);
    }
    double read_total = seconds_since(start);
    // The same appends without the dispatcher and the JSON argument: the file work alone.
    std::vector<std::uint8_t> raw(chunk, 7);
    const std::string direct = (root / "direct.bin").string();
    start = clock_type::now();
    for (int i = 0; i < chunks; ++i) {
      if (!qel::transfers::append_chunk(direct, i * chunk, raw)) std::exit(1);
    }
    double direct_total = seconds_since(start);
    double mb = static_cast<double>(chunks * chunk) / 1e6;
    std::printf("transfer_append 4 MiB chunks (JSON array, fsync each): %.0f MB/s\n", mb / append_total);
    std::printf("  of which the file work (write + fsync) alone: %.0f MB/s\n", mb / direct_total);
    std::printf("transfer_read 4 MiB chunks (raw bytes): %.0f MB/s\n", mb / read_total);
  }

  fs::remove_all(root);
  return 0;
}
