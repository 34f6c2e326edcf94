#pragma once
// The offline history's state: where its database lives, the lock that serialises every use of
// the one connection, and the size quota. Also the frame in which every history command does its
// database work: open on first use, and discard a database found damaged so that the next
// command starts from a new, empty one instead of failing forever.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "history/sqlite.hpp"

namespace qel::history {

struct HistoryStore {
  explicit HistoryStore(std::filesystem::path database) : path(std::move(database)) {}

  const std::filesystem::path path;
  std::mutex lock;        // guards `connection`; held for the whole database work of a command
  Connection connection;  // empty until the first command opens it; emptied when found damaged
  std::int64_t limit_bytes = 524'288'000;   // trimming starts above this total
  std::int64_t target_bytes = 471'859'200;  // and stops once the running total is at or below this
};

// Opens the database at `path`, creating its folder; a file that cannot be opened as our
// database is deleted and opened once more. Fails with "Could not create {}: {}" or
// "Could not open the local copy: {}".
std::expected<Connection, std::string> history_open(const std::filesystem::path& path);
// One attempt to open the file and check its version and integrity, then apply the schema.
DbResult<Connection> history_open_schema(const std::filesystem::path& path);
// Removes the database file and its companions; every failure is ignored.
void history_delete_files(const std::filesystem::path& path);
// The stored total in the units of the `size` columns.
DbResult<std::int64_t> history_total_size(sqlite3* db);

// True for the failures after which the file cannot be trusted any more.
inline bool is_damage(const DbError& e) {
  return e.primary_code() == SQLITE_CORRUPT || e.primary_code() == SQLITE_NOTADB;
}

// Runs `work(sqlite3*)`, which returns DbResult<T>, under the store lock on the open connection.
template <class Work>
auto with_database(HistoryStore& store, Work&& work)
    -> std::expected<typename std::invoke_result_t<Work&, sqlite3*>::value_type, std::string> {
  std::lock_guard guard(store.lock);
  if (!store.connection) {
    auto opened = history_open(store.path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    store.connection = std::move(*opened);
  }
  auto result = work(store.connection.get());
  if (!result) {
    if (is_damage(result.error())) {
      store.connection.reset();
      history_delete_files(store.path);
    }
    return std::unexpected(std::move(result.error().message));
  }
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace qel::history
