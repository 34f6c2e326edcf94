// A writer killed at any moment leaves a store that opens to the map before or after the store
// that was running.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/string.hpp>
#include <chrono>
#include <random>
#include <thread>

#include "credential_test_support.hpp"
#include "credentials/credential_codec.hpp"

extern char** environ;

namespace qel::credentials {
namespace {

using namespace qel::credentials::test;
using CrashSafety = CredentialFolder;

// The entries currently in the store, checked to be exactly account-0 .. account-(n-1) with
// their values; answers n.
std::size_t count_consecutive_entries(const fs::path& dir) {
  if (!fs::exists(dir / "store.enc")) return 0;
  auto key = read_bytes(dir / "master.key");
  auto blob = read_bytes(dir / "store.enc");
  auto map = open_credential_store(key, blob);
  EXPECT_TRUE(map.has_value()) << map.error();
  if (!map) return SIZE_MAX;
  for (std::size_t i = 0; i < map->size(); ++i) {
    auto n = std::to_string(i);
    auto it = map->find(sha256_hex("account-" + n));
    EXPECT_TRUE(it != map->end() && it->value() == boost::json::string("value-" + n)) << "entry " << i;
  }
  return map->size();
}

TEST_F(CrashSafety, KilledWriterAlwaysLeavesTheOldOrTheNewMap) {
  constexpr long total = 400;
  std::mt19937 random(std::random_device{}());
  long next = 0;
  int kills = 0;
  while (next < total) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string first = std::to_string(next), end = std::to_string(total);
    char* argv[] = {const_cast<char*>(QEL_STORE_WRITER), first.data(), end.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, QEL_STORE_WRITER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Read acknowledgements on a thread while this one picks a random moment to kill.
    long acknowledged = next - 1;
    std::thread reader([&] {
      std::string pending;
      char buffer[256];
      ssize_t n;
      while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t at;
        while ((at = pending.find('\n')) != std::string::npos) {
          acknowledged = std::stol(pending.substr(0, at));
          pending.erase(0, at + 1);
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    reader.join();
    ::close(out[0]);
    if (WIFSIGNALED(status)) ++kills;
    else ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer failed";

    // Stores up to `acknowledged` completed; the one after it may or may not have.
    std::size_t entries = count_consecutive_entries(dir());
    ASSERT_NE(entries, SIZE_MAX);
    EXPECT_GE(static_cast<long>(entries), acknowledged + 1);
    EXPECT_LE(static_cast<long>(entries), acknowledged + 2);
    if (HasFailure()) return;
    next = static_cast<long>(entries);
  }
  EXPECT_EQ(count_consecutive_entries(dir()), static_cast<std::size_t>(total));
  std::printf("writer killed %d times over %ld stores\n", kills, total);
}

}  // namespace
}  // namespace qel::credentials
