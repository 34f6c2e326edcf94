#include "history/history_store.hpp"
#include "platform/os_error.hpp"
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "history/sql.hpp"

namespace qel::history {

namespace fs = std::filesystem;

DbResult<std::int64_t> history_total_size(sqlite3* db) { return query_integer(db, sql::total_size); }

DbResult<Connection> history_open_schema(const fs::path& path) {
  // A new database is the user's alone; SQLite gives its journal the same mode.
  if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platform::private_file_mode); fd >= 0) ::close(fd);
  sqlite3* raw = nullptr;
  // No SQLite connection mutex: the store lock already serialises every use.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection db(raw);  // closes the handle on every failure below
  if (rc != SQLITE_OK) return std::unexpected(db_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);

  auto version = query_integer(raw, sql::read_user_version);
  if (!version) return std::unexpected(version.error());
  // Compared as unsigned so that a negative version is foreign too.
  if (static_cast<std::uint64_t>(*version) > 1) return std::unexpected(DbError{SQLITE_NOTADB, "schema"});

  auto check = query_text(raw, sql::quick_check);
  if (!check) return std::unexpected(check.error());
  if (*check != "ok") return std::unexpected(DbError{SQLITE_CORRUPT, *check});

  if (auto r = exec(raw, sql::schema); !r) return std::unexpected(r.error());
  if (auto r = exec(raw, sql::write_user_version); !r) return std::unexpected(r.error());
  return db;
}

std::expected<Connection, std::string> history_open(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    if (int err = platform::create_private_folders(folder); err != 0) {
      return std::unexpected("Could not create " + folder.string() + ": " + platform::os_error_text(err));
    }
  }
  auto first = history_open_schema(path);
  if (first) return std::move(*first);
  // Only a file known to be damaged or foreign is replaced. A busy or locked database, one that
  // cannot be opened or an I/O error may be another running copy's live data: deleting it then
  // would lose that copy's conversations.
  if (!is_damage(first.error())) return std::unexpected("Could not open the local copy: " + first.error().message);
  history_delete_files(path);
  auto second = history_open_schema(path);
  if (!second) return std::unexpected("Could not open the local copy: " + second.error().message);
  return std::move(*second);
}

void history_delete_files(const fs::path& path) {
  const std::string base = path.string();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    (void)::unlink((base + suffix).c_str());
  }
}

}  // namespace qel::history
