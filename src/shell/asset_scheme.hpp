#pragma once
// Answers requests of the program's own URI scheme from the embedded front end.

#include <string_view>

#include "lib/assets.hpp"
#include "shell/backend.hpp"

namespace qel::shell {

// The asset at `path` with its content type; "/" is the page itself; anything else is 404.
SchemeResponse serve_scheme_request(const lib::AssetTable& assets, std::string_view path);

}  // namespace qel::shell
