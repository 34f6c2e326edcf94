#pragma once
// The user's folders, as a Linux desktop defines them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qel::platform {

// $XDG_DATA_HOME, else $HOME/.local/share; "unknown path" when neither is an absolute folder.
std::expected<std::filesystem::path, std::string> data_home();
// $XDG_CONFIG_HOME, else $HOME/.config; "unknown path" likewise.
std::expected<std::filesystem::path, std::string> config_home();
// The application data directory: the data home joined with the application identifier.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

// The user's home folder: $HOME when it is absolute, else the password database's entry for
// this user; nothing when neither names one.
std::optional<std::filesystem::path> home_dir();
// The user's Downloads folder as `XDG_DOWNLOAD_DIR` in $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config) names it; nothing when the file or the entry is missing, unusable, or set to the
// home folder itself (which is how that file switches a folder off).
std::optional<std::filesystem::path> user_downloads_dir(const std::filesystem::path& home);

}  // namespace qel::platform
