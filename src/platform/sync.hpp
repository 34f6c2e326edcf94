#pragma once
// Flushing to the disk, so that what a command reports as written survives a power cut.

#include <expected>
#include <filesystem>
#include <string>

namespace qel::platform {

// Flushes an open file's data and metadata; the error is the system's text.
std::expected<void, std::string> sync_file(int fd);
// Flushes a folder, which makes names created or removed in it durable.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

}  // namespace qel::platform
