#pragma once
// The release manifest at the updater's endpoint ("latest.json"):
//   {"version": "0.9.0", "notes": "...", "pub_date": "2025-01-31T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}
// A manifest may also carry `url` and `signature` at the top level instead of `platforms`.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel::shell {

// The platform this build installs on.
inline constexpr std::string_view update_target = "linux-x86_64";

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // the signature file's text
};

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view json);

}  // namespace qel::shell
