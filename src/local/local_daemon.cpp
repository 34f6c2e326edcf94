#include "local/local_daemon.hpp"

#include <boost/json/object.hpp>
#include <cerrno>
#include <cstring>

namespace qel::local {

boost::json::value local_status() {
  boost::json::object status;
  status["supported"] = false;
  status["binary"] = nullptr;
  status["running"] = false;
  status["health"] = nullptr;
  status["path"] = "";
  status["configured"] = false;
  status["home"] = "";
  return status;
}

Work unsupported() { return std::unexpected(std::string(unsupported_text)); }

Work reveal_qeld() { return std::unexpected(std::string(not_installed_text)); }

std::expected<void, std::string> check_settings_address(std::string_view url) {
  if (!url.starts_with(settings_scheme)) return std::unexpected(std::string(not_settings_text));
  return {};
}

Work open_settings(const std::string&) {
  // System Settings addresses belong to the macOS settings opener, which this system does not
  // have. Debian's "/usr/bin/open" is an alias of xdg-open (or of openvt), which would hand the
  // address to a web browser or a virtual console, so it is never started: the answer is the
  // one the process starter gives for a missing program.
  return std::unexpected(os_error_text(ENOENT));
}


}  // namespace qel::local
