#pragma once
// The file work of the staging commands, given the staged file's path.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qel::transfers {

// Copies `source` (absolute, links followed) onto the staged path, replacing what was there, and
// answers the `StagedFile` record {name, size, sha256}. Blocking.
std::expected<boost::json::object, std::string> stage_file(const std::string& staged, const std::string& source);

// The staged file's length; a missing staged file is created empty.
std::expected<std::uint64_t, std::string> staged_size(const std::string& staged);

// Exactly `length` bytes from `offset`; the staged file must exist.
std::expected<std::vector<std::uint8_t>, std::string> read_chunk(const std::string& staged, std::uint64_t offset,
                                                                 std::uint64_t length);

// Appends `data` when the staged file is exactly `offset` bytes long, then flushes it to disk.
std::expected<void, std::string> append_chunk(const std::string& staged, std::uint64_t offset,
                                              std::span<const std::uint8_t> data);

// Deletes the staged file; one that does not exist is already discarded.
std::expected<void, std::string> discard_staged(const std::string& staged);

// The ids of the staged files in the staging folder (its regular files named by a valid transfer
// id) last changed before `changed_before_ns` (nanoseconds since the epoch), sorted; a folder that
// does not exist holds none and is not created. Blocking.
std::expected<boost::json::array, std::string> list_staged(const std::string& folder, std::int64_t changed_before_ns);

}  // namespace qel::transfers
