#pragma once
// Splits a JSON object into its members without building values, so that a 15 MB argument (a
// 4 MiB chunk written as an array of numbers) is read once, by the reader that needs it.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::lib {

struct JsonMember {
  std::string key;         // unescaped
  std::string_view value;  // the raw JSON text of the value
};

// The members of a top-level JSON object, in order of appearance. A text that is not a JSON
// object (an array, a number, ...) has no members. Malformed JSON is an error.
std::expected<std::vector<JsonMember>, std::string> scan_object(std::string_view text);

// Length of the JSON value at the start of `text` (after leading blanks are skipped by the
// caller), or an error when it is malformed.
std::expected<std::size_t, std::string> scan_value(std::string_view text);

}  // namespace qel::lib
