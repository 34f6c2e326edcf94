/*
 * Turns SQLite's C calls into results that hold either a value or a `DbError`. A statement is
 * prepared, bound, stepped and then read column by column; `run` does the stepping and resets it
 * for another round, while the two query functions share `first_cell` to fetch a single value. A
 * failure copies the connection's message at once, because SQLite keeps just the latest one.
 * Column text has to pass `valid_utf8` before it is handed out.
 */
#include "history/sqlite.hpp"

namespace qel::history {

namespace {

// Rebuilds the code point of each sequence so that its range can be checked: E2 82 AC gives 0x2,
// then 0x82, then 0x20AC. Empty input is valid.
bool valid_utf8(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the continuation bytes are read: a sequence cut off by the end of the
    // buffer would otherwise be read past `n`.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

}  // namespace

DbError db_error(sqlite3* db, int rc) {
  // Without a handle (out of memory at open) SQLite still describes the code.
  return DbError{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

// The v2 close accepts a connection that still has unfinalized statements and puts off the real
// close until the last one is finalized, so a `Statement` may be destroyed after its `Connection`.
void CloseConnection::operator()(sqlite3* db) const { (void)sqlite3_close_v2(db); }

DbResult<void> exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db, rc));
  return {};
}

DbResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length lets `sql` be a view without a terminator. No tail pointer is asked for,
  // so just the first statement in `sql` is compiled.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(db_error(db, rc));
  }
  return Statement(db, stmt);
}

Statement::~Statement() {
  // Null once the handle has been moved to another `Statement`, which then finalizes it.
  if (stmt_) sqlite3_finalize(stmt_);
}

DbResult<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc));
  return {};
}

DbResult<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before `step`.
  // Parameters count from 1, columns from 0.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc));
  return {};
}

DbResult<void> Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc));
  return {};
}

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Taken before the reset, since a further SQLite call may replace the connection's message. The
  // reset then leaves the statement ready to be bound again.
  DbError error = db_error(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

DbResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  // A reset keeps the bindings, so a parameter that is not bound again keeps its last value. After
  // a failure `step` has already reset.
  reset();
  return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }

DbError Statement::column_type_error(int column, const char* expected) const {
  return DbError{SQLITE_MISMATCH, std::string("column ") + sqlite3_column_name(stmt_, column) + " holds " +
                                      storage_class_name(sqlite3_column_type(stmt_, column)) + ", expected " +
                                      expected};
}

DbResult<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return std::unexpected(column_type_error(column, "an integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

DbResult<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(column_type_error(column, "text"));
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  // Asked after `sqlite3_column_text`, so that it counts the bytes of the UTF-8 form. Using this
  // length keeps any embedded NUL.
  std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  if (!valid_utf8(p, n)) {
    return std::unexpected(DbError{SQLITE_MISMATCH, std::string("column ") + sqlite3_column_name(stmt_, column) +
                                                        " holds text that is not valid UTF-8"});
  }
  return std::string(reinterpret_cast<const char*>(p), n);
}

DbResult<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(column);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

namespace {
template <class T, class Read>
DbResult<T> first_cell(sqlite3* db, std::string_view sql, Read read) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError{SQLITE_NOTFOUND, "query returned no rows"});
  // `stmt` is finalized on return, so `read` must hand back a value that owns its data.
  return read(*stmt);
}
}  // namespace

DbResult<std::int64_t> query_integer(sqlite3* db, std::string_view sql) {
  return first_cell<std::int64_t>(db, sql, [](const Statement& s) { return s.integer(0); });
}

DbResult<std::string> query_text(sqlite3* db, std::string_view sql) {
  return first_cell<std::string>(db, sql, [](const Statement& s) { return s.text(0); });
}

}  // namespace qel::history
