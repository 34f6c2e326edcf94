#pragma once
// The user's folders, as a Linux desktop defines them.

#include <expected>
#include <filesystem>
#include <string>

namespace qel::platform {

// $XDG_DATA_HOME, else $HOME/.local/share; "unknown path" when neither is an absolute folder.
std::expected<std::filesystem::path, std::string> data_home();
// $XDG_CONFIG_HOME, else $HOME/.config; "unknown path" likewise.
std::expected<std::filesystem::path, std::string> config_home();
// The application data directory: the data home joined with the application identifier.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

}  // namespace qel::platform
