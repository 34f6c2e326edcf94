/*
 * Turns a ws or wss address into its connection parts by narrowing views over the caller's text:
 * scheme, then authority and tail, then host and port. Pieces are copied into the result as they
 * are settled, and the first check that fails ends the parse with its error text. The header value
 * check stands apart and shares no state with the parser.
 */
#include "usb/mod/ws_address.hpp"

#include <algorithm>
#include <charconv>

namespace qel::usb {

namespace {

// The characters a URI may hold as they are (RFC 3986: unreserved, reserved and "%").
bool uri_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::expected<WsAddress, std::string> parse_ws_address(std::string_view url) {
  // Runs before any splitting, so a space or a non-ASCII byte gives this error even when the
  // scheme is missing too.
  if (!std::all_of(url.begin(), url.end(), [](char c) { return uri_char(static_cast<unsigned char>(c)); })) {
    return std::unexpected("HTTP format error: invalid uri character");
  }
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("URL error: relative URL without a base");
  WsAddress a;
  const std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme == "ws") {
    a.tls = false;
  } else if (scheme == "wss") {
    a.tls = true;
  } else {
    return std::unexpected("URL error: URL scheme not supported");
  }

  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (auto fragment = tail.find('#'); fragment != std::string_view::npos) tail = tail.substr(0, fragment);

  // User information must go before the port is looked for: "u:p@host:9000" becomes "host:9000",
  // otherwise its own colon could be taken for the port's.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  a.host_header = std::string(authority);

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("HTTP format error: invalid authority");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("HTTP format error: invalid authority");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("URL error: No host name in the URL");
  // An IPv6 literal without brackets ends here: "::1" splits at its last colon into host ":" and
  // port "1".
  if (host.find_first_of("[]:") != std::string_view::npos && !authority.starts_with('[')) {
    return std::unexpected("HTTP format error: invalid authority");
  }
  a.host = std::string(host);

  if (port.empty()) {
    a.port = a.tls ? 443 : 80;
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses "80x", where parsing stops early; 70000 parses but exceeds the range.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::unexpected("HTTP format error: invalid port");
    }
    a.port = static_cast<std::uint16_t>(value);
  }

  // A bare query gets its slash: "?a=1" becomes "/?a=1".
  a.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  return a;
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

}  // namespace qel::usb
