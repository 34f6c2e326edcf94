#pragma once
// The address of the daemon's tunnel endpoint for one share session, derived from the paired
// address's base URL.

#include <expected>
#include <string>
#include <string_view>

namespace qel::usb {

// "https://host/x/" + "abc" -> "wss://host/x/usb/sessions/abc/tunnel". Fails with
// "Unexpected machine address <base>" or "Unexpected session ID".
std::expected<std::string, std::string> tunnel_url(std::string_view base_url, std::string_view session_id);

}  // namespace qel::usb
