#pragma once
// The user's answer to "may Qel show desktop notifications?", kept beside the program's data so
// that the web view starts every session with it: asked once, never granted without asking.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qel::shell {

enum class NotificationDecision { undecided, granted, denied };

// The file that holds the decision in the program's data folder.
std::filesystem::path notification_decision_file(const std::filesystem::path& app_data_dir);

// A missing or unreadable file, or one with anything but a known answer, is no decision: the
// user is asked again rather than answered by a guess.
NotificationDecision read_notification_decision(const std::filesystem::path& file);

// Replaces the file in one step (private to the user); creates the folder when needed.
std::expected<void, std::string> write_notification_decision(const std::filesystem::path& file,
                                                             NotificationDecision decision);

// The page marks a notification that must make no sound by this tag prefix: the web view hands
// the shell a notification's title, body and tag, never its "silent" flag.
inline constexpr std::string_view silent_tag_prefix = "silent:";
inline bool is_silent_tag(std::string_view tag) { return tag.starts_with(silent_tag_prefix); }

}  // namespace qel::shell
