#include "usb/mod/tunnel_url.hpp"

#include <algorithm>

namespace qel::usb {

std::expected<std::string, std::string> tunnel_url(std::string_view base_url, std::string_view session_id) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);

  std::string address;
  if (base.starts_with("https://")) {
    address = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    address = "ws://" + std::string(base.substr(7));
  } else {
    return std::unexpected("Unexpected machine address " + std::string(base));
  }

  // The session id becomes a path segment; only letters and digits keep it from changing the path.
  const bool plain = std::all_of(session_id.begin(), session_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!plain) return std::unexpected("Unexpected session ID");

  address += "/usb/sessions/";
  address += session_id;
  address += "/tunnel";
  return address;
}

}  // namespace qel::usb
