/*
 * Turns a transfer id into the path of its staged file. transfer_path tests the id before it calls
 * staging_folder, so a malformed id creates no folder; a failure in either step comes back as
 * error text.
 */
#include "transfers/staging_folder.hpp"

#include "platform/os_error.hpp"
#include "platform/private_files.hpp"
#include "transfers/paths.hpp"

namespace qel::transfers {

bool valid_transfer_id(std::string_view id) {
  // Only length and characters are tested: hyphens may stand anywhere, so 32 bare digits pass and
  // so does the 36-byte hyphenated form.
  if (id.size() < 32 || id.size() > 36) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> staging_folder(const lib::AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto folder = *data_dir / "transfers";
  if (int err = platform::create_private_folders(folder); err != 0) return std::unexpected(platform::os_error_text(err));
  return folder;
}

std::expected<std::string, std::string> transfer_path(const lib::AppHandle& app, std::string_view id) {
  if (!valid_transfer_id(id)) return std::unexpected(std::string("Invalid transfer ID"));
  auto folder = staging_folder(app);
  if (!folder) return std::unexpected(folder.error());
  return join_path(folder->native(), id);
}

}  // namespace qel::transfers
