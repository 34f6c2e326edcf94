#pragma once
// File access for the credential folder: whole-file reads, crash-safe replacement and
// exclusive creation. Every error is one text: what was done, the path, and the system's message.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/os_error.hpp"

namespace qel::credentials {

using Bytes = std::vector<std::uint8_t>;

// The system's message for an error number, as "<message> (os error <n>)".
using platform::os_error_text;

// A path as valid UTF-8 text, with replacement characters where its bytes are not.
std::string path_text(const std::filesystem::path& path);

// Creates the folder and every missing parent, each readable only by the user; an existing
// folder is success. The error is the system's text.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

enum class Presence { absent, present };
// Whether something is at `path`; an error other than "not found" is the system's text.
std::expected<Presence, std::string> presence(const std::filesystem::path& path);

// The whole content of a file; the error is the system's text.
std::expected<Bytes, std::string> read_whole_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a crash at any moment leaves either the old or the new
// content: a private temporary file in the same folder is written and flushed, renamed over
// `path`, and the folder is flushed. Errors: "open <path>: ...", "write <path>: ...",
// "sync <path>: ...", "replace <path>: ...".
std::expected<void, std::string> replace_file_synced(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes);

// Creates `path` with `bytes` (mode 0600) only if nothing has that name yet, never exposing a
// partly written file under it. Answers false, writing nothing, when the name is already taken.
std::expected<bool, std::string> create_file_synced(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes);

// Removes the file; an absent file is success.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

}  // namespace qel::credentials
