#pragma once
// A thin layer over SQLite's C interface: owned connections and statements, numbered parameters,
// typed column reads, and errors that keep SQLite's extended result code with its message.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qel::history {

// A database failure: SQLite's extended result code and the text the command answers with.
struct DbError {
  int code = SQLITE_ERROR;
  std::string message;

  int primary_code() const { return code & 0xff; }
};

template <class T>
using DbResult = std::expected<T, DbError>;

// The failure SQLite recorded on `db` for the result code `rc`.
DbError db_error(sqlite3* db, int rc);

struct CloseConnection {
  void operator()(sqlite3* db) const;  // a failure to close is ignored
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

// Runs `sql` (one or more statements) to its end, discarding any rows.
DbResult<void> exec(sqlite3* db, const char* sql);

class Statement {
 public:
  static DbResult<Statement> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  DbResult<void> bind(int index, std::int64_t value);
  DbResult<void> bind(int index, std::string_view text);
  DbResult<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  DbResult<void> bind(int index, const std::optional<std::string>& text);  // none binds NULL

  // Binds ?1, ?2, ... in order.
  template <class... Values>
  DbResult<void> bind_all(const Values&... values) {
    int index = 0;
    DbResult<void> result;
    ((result = result ? bind(++index, values) : result), ...);
    return result;
  }

  // Advances to the next row: true while a row is ready, false once the statement is done.
  DbResult<bool> step();
  // Steps to the end (a statement that yields no rows, or whose rows do not matter) and
  // resets, so that it can be bound and run again.
  DbResult<void> run();
  void reset();

  // Typed reads of the current row. A value of another storage class, or text that is not
  // valid UTF-8, is a failure rather than a silent conversion.
  DbResult<std::int64_t> integer(int column) const;
  DbResult<std::string> text(int column) const;
  DbResult<std::optional<std::string>> optional_text(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  DbError column_type_error(int column, const char* expected) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// The first column of the first row of `sql` as an integer; no row is a failure.
DbResult<std::int64_t> query_integer(sqlite3* db, std::string_view sql);
// The first column of the first row of `sql` as text; no row is a failure.
DbResult<std::string> query_text(sqlite3* db, std::string_view sql);

// Runs `body` between "BEGIN DEFERRED" and "COMMIT". When the body or COMMIT fails, rolls back
// if SQLite still reports an open transaction (ignoring a failed rollback) and returns the first
// failure. A failed BEGIN is returned at once.
template <class Body>
DbResult<void> in_transaction(sqlite3* db, Body&& body) {
  if (auto begun = exec(db, "BEGIN DEFERRED"); !begun) return begun;
  DbResult<void> result = body();
  if (result) result = exec(db, "COMMIT");
  if (!result && !sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
  return result;
}

}  // namespace qel::history
