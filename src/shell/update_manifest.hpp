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

// What a manifest offers the running version. Its release is looked at before its package: a
// release that is not newer, or is a pre-release (only stable releases are offered), offers
// nothing whatever packages it lists, and so does a newer release without a package for this
// platform; `skipped` then says why a newer release was left alone.
struct ManifestOffer {
  std::optional<UpdateManifest> update;
  std::string skipped;
};

std::expected<ManifestOffer, std::string> offered_update(std::string_view json, std::string_view current_version);

}  // namespace qel::shell
