#pragma once
// The offline history's state: where its database lives, the lock that serialises every use of
// the one connection, and the size quota.

#include <cstdint>
#include <filesystem>
#include <mutex>

struct sqlite3;

namespace qel::history {

struct HistoryStore {
  explicit HistoryStore(std::filesystem::path database) : path(std::move(database)) {}

  std::filesystem::path path;
  std::mutex lock;                // guards `connection`
  sqlite3* connection = nullptr;  // opened on first use
  std::int64_t limit_bytes = 524'288'000;
  std::int64_t target_bytes = 471'859'200;
};

}  // namespace qel::history
