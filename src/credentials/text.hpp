#pragma once
// UTF-8 checks for texts that come from outside: paths, environment values, stored secrets.

#include <string>
#include <string_view>

namespace qel::credentials {

// True when the bytes are well-formed UTF-8 (a zero byte is a valid character).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each byte that is not part of a well-formed character replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace qel::credentials
