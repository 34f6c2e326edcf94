#pragma once
// The parts of a ws:// or wss:// address that opening a WebSocket needs, and the checks that a
// WebSocket client makes before it connects anywhere.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qel::usb {

struct WsAddress {
  bool tls = false;
  std::string host;         // to resolve and to name in TLS; without the brackets of an IPv6 literal
  std::string host_header;  // the authority without its user information: host, and port if given
  std::uint16_t port = 0;   // the address's own, else 80 for ws and 443 for wss
  std::string target;       // path and query, "/" at least
};

// Fails with the WebSocket client's own description ("URL error: ...", "HTTP format error: ...").
std::expected<WsAddress, std::string> parse_ws_address(std::string_view url);

// A header value may not carry control characters other than tab: a line feed in a token would
// otherwise let it add headers of its own to the request.
bool valid_header_value(std::string_view value);

}  // namespace qel::usb
