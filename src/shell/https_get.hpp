#pragma once
// A GET over HTTPS for the updater: the server's certificate is checked against the system's
// trusted roots (or those that SSL_CERT_FILE / SSL_CERT_DIR name), redirects are followed, and
// the whole exchange ends at the caller's deadline.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::shell {

struct HttpsUrl {
  std::string host;
  std::string port;
  std::string target;  // path and query
};

// "https://host[:port]/path?query"; any other scheme is refused.
std::expected<HttpsUrl, std::string> parse_https_url(std::string_view url);

struct HttpsResponse {
  unsigned status = 0;
  std::optional<std::uint64_t> content_length;
};

struct HttpsGet {
  std::string url;
  std::chrono::milliseconds timeout{30000};
  std::uint64_t body_limit = 1 << 20;
  std::string accept = "*/*";
  // Called once with the final answer's status and length, before its body.
  std::function<void(const HttpsResponse&)> on_head;
  // Called with each piece of a successful (2xx) answer's body.
  std::function<void(std::string_view)> on_body;
};

// Runs on the caller's executor. Answers the final status (a 2xx answer's body went to on_body).
boost::asio::awaitable<std::expected<HttpsResponse, std::string>> https_get(HttpsGet request);

}  // namespace qel::shell
