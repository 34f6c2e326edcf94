/*
 * Works on paths purely as text and never asks the file system, so links and ".." stay unresolved.
 */
#include "transfers/paths.hpp"

#include <cerrno>

#include "platform/os_error.hpp"

namespace qel::transfers {

std::expected<std::string, std::string> require_absolute_path(std::string_view path) {
  if (!path.starts_with('/')) return std::unexpected(std::string("Expected an absolute path"));
  if (path.find('\0') != std::string_view::npos) return std::unexpected(platform::os_error_text(EINVAL));
  return std::string(path);
}

std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    // Empty parts come from leading, doubled or trailing slashes: "/a//b/." leaves "b" as the last
    // name.
    if (!part.empty() && part != ".") last = part;
    i = slash + 1;
  }
  // Only a final ".." is refused, as the text cannot tell that folder's name; "/a/../b" still
  // gives "b".
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace qel::transfers
