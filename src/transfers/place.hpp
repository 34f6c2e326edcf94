#pragma once
// Giving a received file its final name in the user's folder, never replacing anything there.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel::transfers {

struct NameParts {
  std::string stem;
  std::optional<std::string> extension;  // after the last dot; may be empty ("notes.")
};

// Splits at the last dot; a name without one, or whose only dot leads (".bashrc"), is all stem.
NameParts split_name(std::string_view name);
// Candidate `n`: 0 is the name itself, then "stem (n).ext" or "stem (n)".
std::string candidate_name(const NameParts& parts, std::string_view name, int n);

// Links (or, across file systems, copies) the staged file into `dir` under the first free
// candidate name, deletes the staged name and answers the new path as text. Blocking.
std::expected<std::string, std::string> place_file(const std::string& staged, const std::string& dir,
                                                   std::string_view name);

}  // namespace qel::transfers
