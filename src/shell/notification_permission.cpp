/*
 * Stores the notification decision as one short text in a file of its own and reads it back.
 * Writing goes through a private folder and an atomic replacement, so a reader meets the old text
 * or the new one, not a half-written answer.
 */
#include "shell/notification_permission.hpp"

#include <fstream>
#include <sstream>

#include "platform/private_files.hpp"
#include "shell/replace_file.hpp"

namespace qel::shell {

namespace {
constexpr std::string_view granted_text = "granted\n";
constexpr std::string_view denied_text = "denied\n";
}  // namespace

std::filesystem::path notification_decision_file(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "notification-permission";
}

// The whole content must match, newline included: "granted" without its newline counts as
// undecided.
NotificationDecision read_notification_decision(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return NotificationDecision::undecided;
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str() == granted_text) return NotificationDecision::granted;
  if (text.str() == denied_text) return NotificationDecision::denied;
  return NotificationDecision::undecided;
}

std::expected<void, std::string> write_notification_decision(const std::filesystem::path& file,
                                                             NotificationDecision decision) {
  // The folder has to exist first, because the replacement writes its temporary file beside the
  // target.
  if (int error = platform::create_private_folders(file.parent_path()); error != 0)
    return std::unexpected(std::string("cannot create ") + file.parent_path().string());
  // An undecided answer writes an empty file, which matches neither known text and so reads back
  // as undecided.
  std::string_view text = decision == NotificationDecision::granted  ? granted_text
                          : decision == NotificationDecision::denied ? denied_text
                                                                     : std::string_view();
  return replace_file_atomically(file, text, platform::private_file_mode);
}

}  // namespace qel::shell
