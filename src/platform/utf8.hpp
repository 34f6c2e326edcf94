#pragma once
// File names on Linux are bytes; the page reads text. These convert between the two.

#include <string>
#include <string_view>

namespace qel::platform {

bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace qel::platform
