// A process killed at any moment while saving loses nothing that an earlier save committed, and
// the next start opens the same file rather than discarding it as damaged.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "history/operations.hpp"
#include "history_fixture.hpp"

extern char** environ;

namespace qel::history::test {
namespace {

namespace fs = std::filesystem;

// Starts the writer with its standard output on a pipe; answers its pid and the pipe's read end.
std::pair<pid_t, int> start_writer(const fs::path& db, const std::string& prefix) {
  int out[2];
  if (::pipe(out) != 0) return {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // Small limits so that trimming runs too while the process may be killed.
  std::string limit = std::to_string(2'000'000), target = std::to_string(1'500'000);
  std::vector<std::string> args{QEL_CRASH_WRITER, db.string(), prefix, limit, target};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, QEL_CRASH_WRITER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return {-1, -1};
  }
  return {pid, out[0]};
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(HistoryCrash, KilledWriterNeverLosesCommittedSaves) {
  qel::test::TestApp app;
  const fs::path db = app.app_data_dir().value() / "history.sqlite";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::vector<std::string> committed;
  constexpr int rounds = 10;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto [pid, out] = start_writer(db, "r" + std::to_string(round));
    ASSERT_GT(pid, 0);
    // Let it run for a random while: at least until its first save returned, then up to 300 ms
    // more, so the kill lands anywhere in a save, its commit or its trimming.
    pollfd p{out, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the writer printed nothing";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300'000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
    std::istringstream lines(read_all(out));
    ::close(out);
    for (std::string id; std::getline(lines, id);) committed.push_back(id);

    // The next start: a new store on the same file.
    HistoryStore store(db);
    auto sessions = history_list(store, "m");
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    std::set<std::string> present(sessions->begin(), sessions->end());
    for (const auto& id : committed) {
      EXPECT_TRUE(present.contains("{\"id\":\"" + id + "\"}")) << id << " was committed but is gone";
    }
    EXPECT_EQ(query_rows(db, "SELECT count(*) FROM conversations c WHERE size != length(session) + (SELECT "
                             "COALESCE(SUM(size), 0) FROM turns t WHERE t.machine = c.machine AND t.conversation = c.id)"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(query_rows(db, "PRAGMA quick_check"), std::vector<std::string>{"ok"});
  }
  EXPECT_GE(committed.size(), static_cast<std::size_t>(rounds));
}

}  // namespace
}  // namespace qel::history::test
