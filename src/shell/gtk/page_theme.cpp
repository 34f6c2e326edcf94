#include "shell/gtk/page_theme.hpp"

#include <gtk/gtk.h>
#include <sqlite3.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "shell/bootstrap.hpp"

namespace qel::shell::gtk {

namespace {

// The web view keeps each origin's local storage in its own SQLite file, named after the origin
// ("scheme_host_port", port 0 for none), with the values as UTF-16 text.
std::filesystem::path local_storage_file(const std::filesystem::path& web_data_dir) {
  std::string_view origin = app_origin;
  auto sep = origin.find("://");
  std::string name = std::string(origin.substr(0, sep)) + "_" + std::string(origin.substr(sep + 3)) + "_0.localstorage";
  return web_data_dir / "localstorage" / name;
}

// The stored UTF-16 text as UTF-8 (copied first: a blob need not be aligned for 16-bit units).
std::optional<std::string> utf8_of_utf16(const void* data, std::size_t bytes) {
  std::u16string units(bytes / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * 2);
  gchar* text = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(units.data()), static_cast<glong>(units.size()),
                                nullptr, nullptr, nullptr);
  if (!text) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

std::optional<std::string> stored_app_record(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  sqlite3* raw = nullptr;
  // Read only, and never waiting: the web view's storage process owns this file.
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, CloseDatabase> db(raw);
  if (rc != SQLITE_OK) return std::nullopt;
  sqlite3_stmt* stmt_raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT value FROM ItemTable WHERE key = 'qel.app'", -1, &stmt_raw, nullptr) !=
      SQLITE_OK)
    return std::nullopt;
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> stmt(stmt_raw);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  const void* blob = sqlite3_column_blob(stmt.get(), 0);
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0));
  if (!blob) return std::nullopt;
  return utf8_of_utf16(blob, size);
}

bool ends_dark(const char* theme_name) {
  if (!theme_name) return false;
  std::string_view name(theme_name);
  return name.ends_with("-dark") || name.ends_with("-Dark") || name.ends_with(":dark");
}

}  // namespace

std::optional<std::string> saved_page_theme(const std::filesystem::path& web_data_dir) {
  auto record = stored_app_record(local_storage_file(web_data_dir));
  if (!record) return std::nullopt;
  boost::system::error_code ec;
  auto json = boost::json::parse(*record, ec);
  if (ec || !json.is_object()) return std::nullopt;
  const auto* state = json.as_object().if_contains("state");
  if (!state || !state->is_object()) return std::nullopt;
  const auto* theme = state->as_object().if_contains("theme");
  if (!theme || !theme->is_string()) return std::nullopt;
  return std::string(theme->as_string());
}

bool page_starts_dark(const std::optional<std::string>& saved_theme) {
  if (saved_theme == "dark") return true;
  if (saved_theme == "light") return false;
  // The web view answers "(prefers-color-scheme: dark)" from the same settings: the toolkit's
  // dark preference, or a theme whose name (or GTK_THEME variant) says dark.
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme_name, nullptr);
  bool dark = prefer_dark || ends_dark(theme_name) || ends_dark(std::getenv("GTK_THEME"));
  g_free(theme_name);
  return dark;
}

}  // namespace qel::shell::gtk
