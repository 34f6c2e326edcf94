/*
 * Works out per-user folders from the environment, with fallbacks when a variable is unset or not
 * absolute. The data and config lookups share one helper and fail with an error text when HOME is
 * unusable too; the home lookup goes on to ask the password database instead. The downloads lookup
 * reads the user's folder settings file and takes the home folder from its caller. Paths are only
 * computed: no folder is created or checked for existence.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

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

namespace qel::platform {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
  // Only a hint: sysconf returns -1 when there is no fixed limit, and 16384 bytes are used then.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles and the call is repeated, until it
  // has reached 1 MiB. `entry` points into `buf`, which must stay untouched until the path is
  // copied out below.
  while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found && found->pw_dir && found->pw_dir[0] == '/') return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

namespace {

// The value of a user-dirs.dirs line `XDG_DOWNLOAD_DIR="..."`: "$HOME/..." or an absolute path,
// with backslash escapes, as xdg-user-dirs writes it.
std::optional<std::filesystem::path> parse_download_line(std::string_view line, const std::filesystem::path& home) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
  if (!line.starts_with(key)) return std::nullopt;
  // What follows must be blanks and `=`, so a longer name that merely begins with the key is
  // refused.
  line.remove_prefix(key.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty() || line.front() != '=') return std::nullopt;
  line.remove_prefix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);
  bool relative_to_home = false;
  if (line.starts_with("$HOME")) {
    relative_to_home = true;
    line.remove_prefix(5);
  } else if (!line.starts_with("/")) {
    return std::nullopt;
  }
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      closed = true;
      break;
    }
    // Drops the backslash and takes the next character as it is, so `\"` adds a quote instead of
    // closing the value.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  if (!closed) return std::nullopt;
  // Below, the slashes are stripped because joining `home` with an absolute path would discard
  // `home`: `$HOME/Downloads/` leaves `/Downloads/`, which becomes `Downloads` under the home
  // folder.
  if (!relative_to_home) return std::filesystem::path(value);
  while (value.starts_with("/")) value.erase(0, 1);
  while (value.ends_with("/")) value.pop_back();
  if (value.empty()) return std::nullopt;  // "$HOME" alone switches the folder off
  return home / value;
}

}  // namespace

std::optional<std::filesystem::path> user_downloads_dir(const std::filesystem::path& home) {
  std::filesystem::path config;
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && v[0] == '/') {
    config = v;
  } else {
    config = home / ".config";
  }
  std::ifstream in(config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::optional<std::filesystem::path> found;
  // The last assignment wins, as when the shell sources the file.
  for (std::string line; std::getline(in, line);) {
    // Comments and lines for other folders yield nothing and leave an earlier match in place.
    if (auto p = parse_download_line(line, home)) found = std::move(p);
  }
  return found;
}

}  // namespace qel::platform
