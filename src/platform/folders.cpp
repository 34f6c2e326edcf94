#include "platform/folders.hpp"

#include <cstdlib>

namespace qel::platform {

namespace {

// XDG base folders must be absolute; a relative value is ignored as if unset.
std::expected<std::filesystem::path, std::string> xdg_folder(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / fallback;
  return std::unexpected(std::string("unknown path"));
}

}  // namespace

std::expected<std::filesystem::path, std::string> data_home() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::expected<std::filesystem::path, std::string> config_home() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  auto base = data_home();
  if (!base) return base;
  return *base / identifier;
}

}  // namespace qel::platform
