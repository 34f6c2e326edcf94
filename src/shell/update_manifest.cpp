#include "shell/update_manifest.hpp"

#include <boost/json/parse.hpp>

#include "shell/minisign.hpp"
#include "shell/version.hpp"

namespace qel::shell {

namespace {

std::optional<std::string> text_of(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

namespace {

const std::string no_package_text = "the update manifest has no package for " + std::string(update_target);

// The manifest with its package for this platform, or with an empty `url` when it lists none.
// Given the running version, a manifest that offers nothing (not newer, or a pre-release) is not
// read past its version: what it lists as packages cannot concern this build, so a fault there
// must not fail every launch's check.
std::expected<UpdateManifest, std::string> read_manifest(std::string_view json, std::string_view current_version = {}) {
  boost::system::error_code ec;
  auto value = boost::json::parse(json, ec);
  if (ec || !value.is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));
  const auto& root = value.get_object();
  UpdateManifest m;
  auto version = text_of(root, "version");
  if (!version || !parse_version(*version))
    return std::unexpected(std::string("the update manifest has no valid `version`"));
  m.version = version->starts_with('v') ? version->substr(1) : *version;
  m.notes = text_of(root, "notes");
  m.pub_date = text_of(root, "pub_date");
  if (!current_version.empty()) {
    auto local = parse_version(current_version);
    auto remote = parse_version(m.version);
    if (!local || !remote || *remote <= *local || !remote->pre.empty()) return m;
  }

  const boost::json::object* entry = &root;
  if (auto* platforms = root.if_contains("platforms")) {
    auto* p = platforms->is_object() ? platforms->get_object().if_contains(update_target) : nullptr;
    if (!p || !p->is_object()) return m;
    entry = &p->get_object();
  }
  auto url = text_of(*entry, "url");
  auto signature = text_of(*entry, "signature");
  if (!url || !signature) return m;
  // Usually the signature file in Base64; its plain text is taken as well.
  if (signature->starts_with("untrusted comment:")) {
    m.signature = *signature;
  } else if (auto decoded = base64_decode(*signature)) {
    m.signature = std::move(*decoded);
  } else {
    return std::unexpected(std::string("the update manifest's signature is not valid Base64"));
  }
  m.url = *url;
  return m;
}

}  // namespace

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view json) {
  auto m = read_manifest(json);
  if (m && m->url.empty()) return std::unexpected(no_package_text);
  return m;
}

std::expected<ManifestOffer, std::string> offered_update(std::string_view json, std::string_view current_version) {
  auto m = read_manifest(json, current_version);
  if (!m) return std::unexpected(std::move(m.error()));
  auto remote = parse_version(m->version);
  auto local = parse_version(current_version);
  if (!remote || !local || *remote <= *local) return ManifestOffer{};
  if (!remote->pre.empty())
    return ManifestOffer{std::nullopt, "the update manifest's " + m->version + " is a pre-release; only stable releases are offered"};
  if (m->url.empty()) return ManifestOffer{std::nullopt, no_package_text + " (it offers " + m->version + ")"};
  return ManifestOffer{std::move(*m), ""};
}

}  // namespace qel::shell
