/*
 * Answers the two starting folders as text; only a missing home is an error, since the downloads
 * folder falls back to "Downloads" under home, without checking that it exists.
 */
#include "platform/folders.hpp"
#include "platform/utf8.hpp"
#include "transfers/local_folders.hpp"

namespace qel::transfers {

std::expected<boost::json::object, std::string> local_places() {
  auto home = platform::home_dir();
  if (!home) return std::unexpected(std::string("No home folder"));
  auto downloads = platform::user_downloads_dir(*home).value_or(*home / "Downloads");
  boost::json::object out;
  out["home"] = platform::lossy_utf8(home->native());
  out["downloads"] = platform::lossy_utf8(downloads.native());
  return out;
}

}  // namespace qel::transfers
