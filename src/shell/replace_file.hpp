#pragma once
// Replaces a file in one step: the new content goes to a temporary file beside it, reaches the
// disk, and is renamed over the old name, so a crash leaves either the old or the new file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qel::shell {

// Keeps the old file's permission bits (an executable stays executable); a new file gets
// `new_file_mode`.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view content,
                                                         mode_t new_file_mode = 0755);

}  // namespace qel::shell
