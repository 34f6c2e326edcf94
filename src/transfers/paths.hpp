#pragma once
// Paths that the page sends: which are accepted, and how names are taken from them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel::transfers {

// Accepts a path that begins with "/" and returns it unchanged, without normalising it;
// "Expected an absolute path" otherwise. A path holding a NUL byte cannot name a file (the
// system would read a shorter path) and is refused with the system's text for EINVAL.
std::expected<std::string, std::string> require_absolute_path(std::string_view path);

// The last named component of a path: "/a/b", "/a/b/" and "/a/b/." give "b"; nothing for "/"
// or a path that ends in "..". The bytes are returned as they are.
std::optional<std::string> last_component(std::string_view path);

// `folder` and `name` with one "/" between them, unless `folder` already ends with one.
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace qel::transfers
