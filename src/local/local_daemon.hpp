#pragma once
// This computer's own agent daemon. Managing one is not supported on this system, so every
// operation answers that plainly; the page reads `supported` from `local_status` and hides the
// views that would call the rest.

#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"

namespace qel::local {

using Work = std::expected<boost::json::value, std::string>;

// The common failure of the family (61 characters).
inline constexpr std::string_view unsupported_text = "Setting up this computer is not supported on this system yet.";
inline constexpr std::string_view not_installed_text = "qeld is not installed";
inline constexpr std::string_view settings_scheme = "x-apple.systempreferences:";
inline constexpr std::string_view not_settings_text = "not a System Settings address";

// `LocalStatus`: no support, nothing installed, nothing running.
boost::json::value local_status();
Work unsupported();
Work reveal_qeld();

// The check that `local_open_settings` makes before any work: only System Settings addresses.
std::expected<void, std::string> check_settings_address(std::string_view url);
// Opens an accepted System Settings address with the system's settings opener.
Work open_settings(const std::string& url);

// A system error the way commands pass it on: the system's message, " (os error N)".
using platform::os_error_text;

}  // namespace qel::local
