#pragma once
// The bounds that the page and the native side agree on.

#include <cstddef>
#include <cstdint>

#include "lib/args.hpp"

namespace qel::transfers {

// One transfer_read answer or one transfer_append chunk, that size included.
inline constexpr std::uint64_t max_chunk = lib::max_bytes_argument;
// The largest file that can be staged for upload, that size included.
inline constexpr std::uint64_t max_upload_size = 20ull * 1024 * 1024 * 1024;
// The digest streams through one buffer of this size.
inline constexpr std::size_t digest_block = 256 * 1024;
// A placement that cannot link copies through one buffer of this size.
inline constexpr std::size_t place_copy_block = 8192;
// Names tried after the requested one: "name (1).ext" to "name (999).ext".
inline constexpr int max_name_number = 999;
// A walk answers at most this many files and folders, the walked folder included.
inline constexpr std::size_t max_walk_items = 10000;

}  // namespace qel::transfers
