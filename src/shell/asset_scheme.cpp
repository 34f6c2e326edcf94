/*
 * Maps a request path to an embedded asset with status 200, or to a plain-text 404 when none
 * matches.
 */
#include "shell/asset_scheme.hpp"

namespace qel::shell {

SchemeResponse serve_scheme_request(const lib::AssetTable& assets, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  if (auto asset = lib::serve_asset(assets, path)) return {200, std::move(asset->content_type), std::move(asset->body)};
  return {404, "text/plain; charset=utf-8", "Not Found"};
}

}  // namespace qel::shell
