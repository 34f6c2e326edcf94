#pragma once
// SHA-256 of whole files, streamed so that even a 20 GiB file costs one small buffer.

#include <expected>
#include <string>

namespace qel::transfers {

// 64 lower-case hexadecimal digits, or the system's text of the failed open or read.
std::expected<std::string, std::string> file_sha256_hex(const std::string& path);

}  // namespace qel::transfers
