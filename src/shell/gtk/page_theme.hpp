#pragma once
// The colour the page's first frame will wear, known before the page loads, so that the window
// and the web view paint it from their first frame instead of a light default.

#include <filesystem>
#include <optional>
#include <string>

namespace qel::shell::gtk {

// The theme the page keeps in its local storage ("qel.app" -> state.theme), read from the web
// view's storage folder: "light", "dark", "system", or nothing when there is none to read.
std::optional<std::string> saved_page_theme(const std::filesystem::path& web_data_dir);

// Whether the page will start dark: a saved "dark", or, unless "light" was saved, a system that
// asks for a dark colour scheme. Main thread (reads the toolkit's settings).
bool page_starts_dark(const std::optional<std::string>& saved_theme);

}  // namespace qel::shell::gtk
