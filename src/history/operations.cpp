/*
 * Carries out the history commands against SQLite: reading, saving, deleting and measuring
 * conversations and their turns. Each operation passes a lambda to with_database, which takes the
 * store lock, opens the database if needed and turns a DbError into its text. Inside the lambda,
 * statements come from sql.hpp and the first failing step ends the work. Saving and deleting group
 * their statements in a transaction, and a save then hands over to history_enforce_quota. The
 * store lock is not recursive, so an operation here must not call another one from inside its
 * lambda.
 */
#include "history/operations.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "history/quota.hpp"
#include "history/sql.hpp"

namespace qel::history {

namespace {

// Prepares `text`, binds the values to ?1, ?2, ... and runs it to its end.
template <class... Values>
DbResult<void> run(sqlite3* db, const char* text, const Values&... values) {
  // A fresh statement for each call suits single executions; the turn loop in history_save
  // prepares once and rebinds instead.
  auto stmt = Statement::prepare(db, text);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(values...); !b) return b;
  return stmt->run();
}

// Unwraps a DbResult into a new variable or returns its error from the enclosing function or
// lambda. It expands to several statements, so it cannot be the body of an `if` without braces,
// and `var` must be a name not yet used in the scope.
#define QEL_DB_TRY(var, expr)                                  \
  auto var##_try_ = (expr);                                    \
  if (!var##_try_) return std::unexpected(var##_try_.error()); \
  auto var = std::move(*var##_try_)

}  // namespace

DbResult<void> history_refresh_size(sqlite3* db, const std::string& machine, const std::string& id) {
  return run(db, sql::refresh_size, machine, id);
}

// The statement has no ORDER BY, so callers must not rely on the order of the sessions.
std::expected<std::vector<std::string>, std::string> history_list(HistoryStore& store, const std::string& machine) {
  return with_database(store, [&](sqlite3* db) -> DbResult<std::vector<std::string>> {
    QEL_DB_TRY(stmt, Statement::prepare(db, sql::list_sessions));
    if (auto b = stmt.bind_all(machine); !b) return std::unexpected(b.error());
    std::vector<std::string> sessions;
    for (;;) {
      QEL_DB_TRY(row, stmt.step());
      if (!row) break;
      QEL_DB_TRY(session, stmt.text(0));
      sessions.push_back(std::move(session));
    }
    return sessions;
  });
}

std::expected<std::optional<HistoryPage>, std::string> history_load(HistoryStore& store, const std::string& machine,
                                                                     const std::string& id,
                                                                     std::optional<std::int64_t> before,
                                                                     std::int64_t limit) {
  return with_database(store, [&](sqlite3* db) -> DbResult<std::optional<HistoryPage>> {
    HistoryPage page;
    {
      QEL_DB_TRY(stmt, Statement::prepare(db, sql::load_conversation));
      if (auto b = stmt.bind_all(machine, id); !b) return std::unexpected(b.error());
      QEL_DB_TRY(row, stmt.step());
      // An unknown conversation ends here as an empty optional, before anything is marked as
      // opened.
      if (!row) return std::optional<HistoryPage>();
      QEL_DB_TRY(session, stmt.text(0));
      QEL_DB_TRY(sync_rev, stmt.integer(1));
      page.session = std::move(session);
      page.sync_rev = sync_rev;
    }
    // Fetching older pages leaves the trimming order alone. A failure to mark fails the whole
    // load.
    if (!before) {
      if (auto r = run(db, sql::mark_opened, machine, id); !r) return std::unexpected(r.error());
    }
    {
      // The oldest stored turn of the whole conversation: where the front end resumes fetching.
      QEL_DB_TRY(stmt, Statement::prepare(db, sql::oldest_turn));
      if (auto b = stmt.bind_all(machine, id); !b) return std::unexpected(b.error());
      QEL_DB_TRY(row, stmt.step());
      // A conversation whose turns were all trimmed still loads, with `oldest` and `cursor` left
      // empty.
      if (row) {
        QEL_DB_TRY(seq, stmt.integer(0));
        QEL_DB_TRY(cursor, stmt.optional_text(1));
        page.oldest = seq;
        page.cursor = std::move(cursor);
      }
    }
    {
      QEL_DB_TRY(stmt, Statement::prepare(db, sql::page_turns));
      // Without `before` the bound is the largest 64-bit value, so the same statement serves the
      // newest page. The bound is exclusive: with turns 1 to 10, `before` 8 and `limit` 3, the
      // rows arrive as 7, 6, 5 and are reversed below to 5, 6, 7.
      std::int64_t below = before.value_or(std::numeric_limits<std::int64_t>::max());
      if (auto b = stmt.bind_all(machine, id, below, limit); !b) return std::unexpected(b.error());
      for (;;) {
        QEL_DB_TRY(row, stmt.step());
        if (!row) break;
        QEL_DB_TRY(seq, stmt.integer(0));
        QEL_DB_TRY(data, stmt.text(1));
        page.turns.push_back(PageTurn{seq, std::move(data)});
      }
      std::reverse(page.turns.begin(), page.turns.end());
    }
    return std::optional<HistoryPage>(std::move(page));
  });
}

// Writes the conversation first, then its turns, then the recomputed size. The saved conversation
// is not exempt from the trimming that follows unless `keep` names it.
std::expected<void, std::string> history_save(HistoryStore& store, const std::string& machine,
                                              const Conversation& conversation, const std::vector<Turn>& turns,
                                              bool replace, const std::vector<std::string>& keep) {
  return with_database(store, [&](sqlite3* db) -> DbResult<void> {
    auto saved = in_transaction(db, [&]() -> DbResult<void> {
      if (auto r = run(db, sql::upsert_conversation, machine, conversation.id, conversation.session,
                       conversation.sync_rev);
          !r) {
        return r;
      }
      // With the old turns gone, the incoming ones are not compared with stored revisions. Without
      // `replace` they are merged, and a turn with an older revision than the stored one is
      // skipped.
      if (replace) {
        if (auto r = run(db, sql::delete_conversation_turns, machine, conversation.id); !r) return r;
      }
      QEL_DB_TRY(insert, Statement::prepare(db, sql::upsert_turn));
      for (const Turn& turn : turns) {
        auto size = static_cast<std::int64_t>(turn.data.size());  // UTF-8 bytes
        if (auto b = insert.bind_all(machine, conversation.id, turn.id, turn.seq, turn.rev, size, turn.cursor,
                                     turn.data);
            !b) {
          return b;
        }
        if (auto r = insert.run(); !r) return r;
      }
      // Recomputed from the stored rows instead of added up in the loop, because an upsert may
      // skip a stale turn or overwrite one of another size. It must come after the last turn is
      // written.
      return history_refresh_size(db, machine, conversation.id);
    });
    // Trimming opens its own transaction, and SQLite does not nest them, so the save has to be
    // finished first.
    if (!saved) return saved;
    return history_enforce_quota(store, db, machine, keep);
  });
}

std::expected<void, std::string> history_delete(HistoryStore& store, const std::string& machine,
                                                const std::optional<std::string>& id) {
  return with_database(store, [&](sqlite3* db) -> DbResult<void> {
    return in_transaction(db, [&]() -> DbResult<void> {
      // Turns go before their conversation, so no turn is ever left without one.
      if (id) {
        if (auto r = run(db, sql::delete_conversation_turns, machine, *id); !r) return r;
        return run(db, sql::delete_conversation, machine, *id);
      }
      if (auto r = run(db, sql::delete_machine_turns, machine); !r) return r;
      return run(db, sql::delete_machine_conversations, machine);
    });
  });
}

// Collects the ids to delete in one frame and deletes them in later ones. Calling history_delete
// inside the first lambda would lock the store mutex twice. A conversation that another command
// saves after the ids were collected is not on the list and survives.
std::expected<void, std::string> history_prune(HistoryStore& store, const std::string& machine,
                                               const std::vector<std::string>& ids) {
  auto doomed = with_database(store, [&](sqlite3* db) -> DbResult<std::vector<std::string>> {
    std::unordered_set<std::string> wanted(ids.begin(), ids.end());
    QEL_DB_TRY(stmt, Statement::prepare(db, sql::conversation_ids));
    if (auto b = stmt.bind_all(machine); !b) return std::unexpected(b.error());
    std::vector<std::string> out;
    for (;;) {
      QEL_DB_TRY(row, stmt.step());
      if (!row) break;
      QEL_DB_TRY(id, stmt.text(0));
      if (!wanted.contains(id)) out.push_back(std::move(id));
    }
    return out;
  });
  if (!doomed) return std::unexpected(doomed.error());
  // One frame per conversation: other commands may run in between, and a failure keeps what
  // was already deleted.
  for (const auto& id : *doomed) {
    if (auto r = history_delete(store, machine, id); !r) return r;
  }
  return {};
}

std::expected<void, std::string> history_clear(HistoryStore& store) {
  return with_database(store, [&](sqlite3* db) -> DbResult<void> {
    if (auto r = exec(db, sql::clear); !r) return r;
    // VACUUM cannot run inside a transaction, so it stays a separate step after the deletes. If it
    // fails, the call reports an error although the rows are already gone.
    return exec(db, sql::vacuum);
  });
}

std::expected<std::int64_t, std::string> history_size(HistoryStore& store) {
  return with_database(store, [](sqlite3* db) { return history_total_size(db); });
}

}  // namespace qel::history
