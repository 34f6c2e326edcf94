#pragma once
// Semantic versions, as update manifests write them ("1.2.3", "v1.2.3", "1.2.3-beta.2+build").

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::shell {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release

  // Precedence by the semantic versioning rules; build metadata does not count.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

std::optional<Version> parse_version(std::string_view text);

}  // namespace qel::shell
