/*
 * Brings the stored total back under its quota by deleting turns in the order the conversations
 * were last opened. history_enforce_quota compares the total with the limit, takes the candidates
 * from history_trim_candidates and empties them one after another; only the last candidate is cut
 * turn by turn, using history_turn_sizes. A running total decides when to stop, and each
 * conversation touched gets its stored size recomputed in the same transaction.
 */
#include "history/quota.hpp"

#include <unordered_set>

#include "history/operations.hpp"
#include "history/sql.hpp"

namespace qel::history {

namespace {

template <class... Values>
DbResult<void> run(Statement& stmt, const Values&... values) {
  if (auto b = stmt.bind_all(values...); !b) return b;
  return stmt.run();
}

template <class... Values>
DbResult<void> run(sqlite3* db, const char* text, const Values&... values) {
  auto stmt = Statement::prepare(db, text);
  if (!stmt) return std::unexpected(stmt.error());
  return run(*stmt, values...);
}

}  // namespace

DbResult<std::vector<TrimCandidate>> history_trim_candidates(sqlite3* db, const std::string& machine,
                                                             const std::vector<std::string>& keep) {
  auto stmt = Statement::prepare(db, sql::trim_candidates);
  if (!stmt) return std::unexpected(stmt.error());
  // Only the saving computer's ids are kept: the same id on another computer is another conversation.
  std::unordered_set<std::string> kept(keep.begin(), keep.end());
  std::vector<TrimCandidate> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto m = stmt->text(0);
    if (!m) return std::unexpected(m.error());
    auto id = stmt->text(1);
    if (!id) return std::unexpected(id.error());
    auto bytes = stmt->integer(2);
    if (!bytes) return std::unexpected(bytes.error());
    // Checked before the strings are moved into the candidate. Kept conversations drop out of the
    // list but still count towards the total, so the target may be out of reach.
    if (*m == machine && kept.contains(*id)) continue;
    out.push_back(TrimCandidate{std::move(*m), std::move(*id), *bytes});
  }
  return out;
}

DbResult<std::vector<TurnSize>> history_turn_sizes(sqlite3* db, const std::string& machine, const std::string& id) {
  auto stmt = Statement::prepare(db, sql::turn_sizes);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(machine, id); !b) return std::unexpected(b.error());
  std::vector<TurnSize> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto turn = stmt->text(0);
    if (!turn) return std::unexpected(turn.error());
    auto size = stmt->integer(1);
    if (!size) return std::unexpected(size.error());
    auto has_cursor = stmt->integer(2);
    if (!has_cursor) return std::unexpected(has_cursor.error());
    out.push_back(TurnSize{std::move(*turn), *size, *has_cursor != 0});
  }
  return out;
}

DbResult<void> history_enforce_quota(const HistoryStore& store, sqlite3* db, const std::string& machine,
                                     const std::vector<std::string>& keep) {
  auto stored = history_total_size(db);
  if (!stored) return std::unexpected(stored.error());
  std::int64_t total = *stored;
  // Crossing the limit is what starts trimming, not the target: with the default values a total of
  // 500,000,000 is left alone. Once started, it aims at least 52,428,800 below the limit, so the
  // next small save does not trim again.
  if (total <= store.limit_bytes) return {};

  auto candidates = history_trim_candidates(db, machine, keep);
  if (!candidates) return std::unexpected(candidates.error());

  return in_transaction(db, [&]() -> DbResult<void> {
    auto delete_turns = Statement::prepare(db, sql::delete_conversation_turns);
    if (!delete_turns) return std::unexpected(delete_turns.error());
    const std::size_t n = candidates->size();
    // Example with the default target of 471,859,200: the total is 530,000,000 and the candidates
    // hold 30,000,000 and 40,000,000. The first loses all its turns, leaving 500,000,000; the
    // second is the last, so it loses turns from the oldest on until at least 28,140,800 more are
    // gone. With a single candidate only the turn-by-turn branch runs; with none, nothing is
    // deleted.
    for (std::size_t k = 0; k < n; ++k) {
      if (total <= store.target_bytes) break;
      const TrimCandidate& c = (*candidates)[k];
      if (k + 1 < n) {
        if (auto r = run(*delete_turns, c.machine, c.id); !r) return r;
        total -= c.turn_bytes;
      } else {
        // The most recently opened candidate loses only what it must, from its oldest turn, but
        // never stops at a turn without a cursor: the front end can fetch older turns again
        // only from a turn that carries one.
        auto turns = history_turn_sizes(db, c.machine, c.id);
        if (!turns) return std::unexpected(turns.error());
        // These point into `turns`, which must stay unchanged until the deletes below are done.
        std::vector<const TurnSize*> marked;
        // Example: three turns of 10 each, the first and third with a cursor, and 10 to free. The
        // first reaches the target, the second goes too because it has no cursor, and the third
        // stays. If no later turn has a cursor, all of them go.
        for (const TurnSize& t : *turns) {
          if (total <= store.target_bytes && t.has_cursor) break;
          marked.push_back(&t);
          total -= t.size;
        }
        auto delete_turn = Statement::prepare(db, sql::delete_turn);
        if (!delete_turn) return std::unexpected(delete_turn.error());
        for (const TurnSize* t : marked) {
          if (auto r = run(*delete_turn, c.machine, c.id, t->id); !r) return r;
        }
      }
      // An emptied copy must not serve as the base of an incremental sync.
      if (auto r = run(db, sql::reset_emptied_sync_rev, c.machine, c.id); !r) return r;
      // Needed after either branch: the next quota check sums these stored sizes, not the turns
      // themselves.
      if (auto r = history_refresh_size(db, c.machine, c.id); !r) return r;
    }
    return {};
  });
}

}  // namespace qel::history
