/*
 * Test arguments are built as JSON objects, serialised and sent as command calls, and the answers
 * come back either parsed or as error text. Alongside that path, the SQL helpers open a fresh
 * connection for each use, so they see only what the store has committed. Statement tracing hooks
 * the store's own connection instead, which therefore has to be open already. The statements it
 * collects are shared with the test under a mutex.
 */
#pragma once
// Drives the history commands through the real dispatcher against a real database file in a
// fresh temporary folder, and looks into that file through a connection of its own.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "history/history_store.hpp"
#include "support/test_app.hpp"

namespace qel::history::test {

namespace json = boost::json;

// A turn as the front end sends it.
struct T {
  std::string id;
  std::int64_t seq;
  // The defaults let a test write just an id and a sequence number, as in T{"a1", 1}.
  std::int64_t rev = 1;
  // Left empty, this is still sent, as an explicit JSON null.
  std::optional<std::string> cursor = std::nullopt;
  // JSON text carried as a string, so the default arrives as the two characters {} and not as a
  // nested object.
  std::string data = "{}";
};

inline json::value turn_json(const T& t) {
  json::object o;
  o["id"] = t.id;
  o["seq"] = t.seq;
  o["rev"] = t.rev;
  o["cursor"] = t.cursor ? json::value(*t.cursor) : json::value(nullptr);
  o["data"] = t.data;
  return o;
}

// Gives one string per result row; columns 7 and NULL become "7|NULL". Failing to open or prepare
// records a test failure and returns an empty list, so an empty result alone does not mean that
// the query matched nothing.
inline std::vector<std::string> query_rows(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  // Read-only mode also keeps a wrong path from creating an empty database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
    // SQLite usually hands out a handle even when opening fails. It holds the message read just
    // above and still has to be closed.
    sqlite3_close(db);
    return out;
  }
  // Waits up to five seconds for a lock held by another connection before reporting busy.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += '|';
        // A null pointer stands for SQL NULL. The text belongs to SQLite and is valid only until
        // the next step, so it is copied into the row at once.
        const unsigned char* t = sqlite3_column_text(stmt, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(std::move(row));
    }
  }
  // Finalizing comes before closing, because a connection with a live statement refuses to close.
  // After a failed prepare the pointer is null, which finalize accepts.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}
// Runs one or more statements separated by semicolons, for states that the commands themselves
// would not produce. It returns void because ASSERT_EQ needs that.
inline void exec_on(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}


class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { app->setup(); }

  HistoryStore& store() { return app->state().get<HistoryStore>(); }
  const std::filesystem::path& db_path() { return store().path; }

  // Returns the raw result, for tests that compare the exact reply body or expect neither outcome
  // in advance.
  qel::test::CallResult call(const std::string& name, const json::value& args = json::object()) {
    return qel::test::call(app, name, json::serialize(args));
  }
  // The command's JSON answer; fails the test on an error answer.
  json::value ok(const std::string& name, const json::value& args = json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.is_error()) << name << ": " << r.error();
    return r.json();
  }
  // The command's error text; fails the test on a success answer.
  std::string fails(const std::string& name, const json::value& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.is_error()) << name << " answered " << r.reply.body;
    // EXPECT_TRUE does not leave the function, so the error text is read only if there is one.
    return r.is_error() ? r.error() : std::string();
  }

  // Returned as an object rather than sent, so that a test can alter single fields before the
  // call.
  json::object save_args(const std::string& machine, const std::string& id, const std::string& session,
                         std::int64_t sync_rev, const std::vector<T>& turns, bool replace = false,
                         const std::vector<std::string>& keep = {}) {
    json::array ts;
    for (const auto& t : turns) ts.push_back(turn_json(t));
    json::array k;
    for (const auto& s : keep) k.push_back(json::string(s));
    return {{"machine", machine},
            {"conversation", {{"id", id}, {"session", session}, {"syncRev", sync_rev}}},
            {"turns", std::move(ts)},
            {"replace", replace},
            {"keep", std::move(k)}};
  }
  // A failed assertion here ends only this helper; the calling test carries on with the failure
  // recorded.
  void save(const std::string& machine, const std::string& id, const std::string& session, std::int64_t sync_rev,
            const std::vector<T>& turns, bool replace = false, const std::vector<std::string>& keep = {}) {
    auto r = call("history_save", save_args(machine, id, session, sync_rev, turns, replace, keep));
    ASSERT_FALSE(r.is_error()) << r.error();
    ASSERT_EQ(r.reply.body, "null");
  }
  json::value load(const std::string& machine, const std::string& id, std::optional<std::int64_t> before,
                   std::int64_t limit) {
    return ok("history_load", {{"machine", machine},
                               {"id", id},
                               {"before", before ? json::value(*before) : json::value(nullptr)},
                               {"limit", limit}});
  }
  std::int64_t size() { return ok("history_size").as_int64(); }

  // Rows of `sql` on a separate connection, each row's columns joined by '|', NULL as "NULL".
  std::vector<std::string> rows(const std::string& sql) { return query_rows(db_path(), sql); }
  // First row only, with its columns joined as in rows. A missing row reads "<no row>", which
  // keeps it apart from a NULL value.
  std::string cell(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<no row>" : r.front();
  }
  void exec_sql(const std::string& sql) { exec_on(db_path(), sql); }

  // Records every statement the store's own connection starts from now on (the connection must
  // be open: run any command first).
  void trace_statements() {
    ASSERT_TRUE(store().connection) << "open the store first";
    // SQLite takes a plain function pointer, so the lambda captures nothing and gets the fixture
    // through the context argument. For this event the last argument is the SQL text with its
    // placeholders unexpanded, which lets tests compare it with the statement constants.
    sqlite3_trace_v2(
        store().connection.get(), SQLITE_TRACE_STMT,
        [](unsigned, void* self, void*, void* sql) -> int {
          auto* t = static_cast<HistoryTest*>(self);
          // Statements may start on a thread other than the test's, hence the lock here and in
          // traced.
          std::lock_guard lock(t->traced_mutex_);
          t->traced_.emplace_back(static_cast<const char*>(sql));
          return 0;
        },
        this);
  }
  std::vector<std::string> traced() {
    std::lock_guard lock(traced_mutex_);
    return traced_;
  }

  std::shared_ptr<qel::test::TestApp> app = std::make_shared<qel::test::TestApp>();

 private:
  std::mutex traced_mutex_;
  std::vector<std::string> traced_;
};

}  // namespace qel::history::test
