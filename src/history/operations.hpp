#pragma once
// The database work of the history commands, with their arguments already read. Each runs inside
// the store's command frame (`with_database`) and answers the command's text on failure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "history/history_store.hpp"
#include "history/records.hpp"

namespace qel::history {

std::expected<std::vector<std::string>, std::string> history_list(HistoryStore& store, const std::string& machine);
// Nothing when the conversation is not saved. The newest page (no `before`) also makes the
// conversation the most recently opened, which puts it last in line for trimming.
std::expected<std::optional<HistoryPage>, std::string> history_load(HistoryStore& store, const std::string& machine,
                                                                     const std::string& id,
                                                                     std::optional<std::int64_t> before,
                                                                     std::int64_t limit);
// Saves in one transaction, then holds the store to its quota; a quota failure fails the call
// but leaves the save committed.
std::expected<void, std::string> history_save(HistoryStore& store, const std::string& machine,
                                              const Conversation& conversation, const std::vector<Turn>& turns,
                                              bool replace, const std::vector<std::string>& keep);
// One conversation, or every conversation of `machine` without an id, in one transaction.
std::expected<void, std::string> history_delete(HistoryStore& store, const std::string& machine,
                                                const std::optional<std::string>& id);
// Deletes every conversation of `machine` whose id is not in `ids`, each on its own.
std::expected<void, std::string> history_prune(HistoryStore& store, const std::string& machine,
                                               const std::vector<std::string>& ids);
std::expected<void, std::string> history_clear(HistoryStore& store);
std::expected<std::int64_t, std::string> history_size(HistoryStore& store);

// Sets a conversation's `size` to length(session) plus the sizes of its turns.
DbResult<void> history_refresh_size(sqlite3* db, const std::string& machine, const std::string& id);

}  // namespace qel::history
