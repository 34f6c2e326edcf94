#pragma once
// Holds the store to its size quota after a save: the turns of the least recently opened
// conversations go first; conversation rows themselves always stay.

#include <cstdint>
#include <string>
#include <vector>

#include "history/history_store.hpp"

namespace qel::history {

// A conversation that has at least one turn, with the bytes its turns take.
struct TrimCandidate {
  std::string machine;
  std::string id;
  std::int64_t turn_bytes = 0;
};

// One turn of the conversation that is trimmed turn by turn.
struct TurnSize {
  std::string id;
  std::int64_t size = 0;
  bool has_cursor = false;
};

// Oldest-opened first, without the saving computer's conversations named in `keep`.
DbResult<std::vector<TrimCandidate>> history_trim_candidates(sqlite3* db, const std::string& machine,
                                                             const std::vector<std::string>& keep);
// The turns of one conversation, oldest first.
DbResult<std::vector<TurnSize>> history_turn_sizes(sqlite3* db, const std::string& machine, const std::string& id);

// Runs under the store lock, outside any transaction. Does nothing while the total is within
// `limit_bytes`; otherwise trims down to `target_bytes` in one transaction, which is rolled
// back as a whole on any failure.
DbResult<void> history_enforce_quota(const HistoryStore& store, sqlite3* db, const std::string& machine,
                                     const std::vector<std::string>& keep);

}  // namespace qel::history
