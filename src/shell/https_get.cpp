/*
 * Carries out an HTTPS GET as a coroutine and hands the body to the caller's callback piece by
 * piece instead of collecting it. https_get splits the address and runs one request per hop
 * through fetch_once, feeding each redirect target into the next round until an answer ends the
 * chain. The hops share one TLS context and one absolute deadline, so a redirect gains no extra
 * time. Network errors come back as text in std::expected, worded by describe.
 */
#include "shell/https_get.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace qel::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// After the scheme, "host:8443?x=1#top" gives host "host", port "8443" and target "/?x=1". The
// fragment is cut because it is not part of an HTTP request.
std::expected<HttpsUrl, std::string> parse_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::unexpected("not an https address: " + std::string(url));
  url.remove_prefix(scheme.size());
  auto path = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, path);
  std::string_view rest = path == std::string_view::npos ? std::string_view("/") : url.substr(path);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  HttpsUrl u;
  if (authority.find('@') != std::string_view::npos || authority.empty())
    return std::unexpected("not a usable https address: " + std::string(url));
  // "[v6 address]:port" or "host:port"; the port is optional.
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("not a usable https address: " + std::string(url));
    // In "[::1]:8443" the bracket closes at index 4, so the host is the three characters "::1". It
    // is kept bare for the resolver and the certificate check; fetch_once puts the brackets back
    // for the Host header.
    u.host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::unexpected("not a usable https address: " + std::string(url));
    port = after.empty() ? "443" : after.substr(1);
  } else {
    auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? "443" : authority.substr(colon + 1);
  }
  u.port = port;
  if (u.host.empty() || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos)
    return std::unexpected("not a usable https address: " + std::string(url));
  u.target = rest.starts_with('?') ? "/" + std::string(rest) : std::string(rest);
  return u;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string describe(const boost::system::error_code& ec, const HttpsUrl& url, std::chrono::milliseconds timeout) {
  // Beast reports an expired stream deadline as timeout; a cancelled operation gets the same
  // wording.
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted)
    return "the request to " + url.host + " timed out after " + std::to_string(timeout.count()) + " ms";
  return "the request to " + url.host + " failed: " + ec.message();
}

// One request to one address; answers the response head and, for a redirect, its target.
struct Hop {
  HttpsResponse response;
  // Filled only for a 3xx status, and empty even then when the answer has no Location header.
  std::string location;
};

asio::awaitable<std::expected<Hop, std::string>> fetch_once(const HttpsUrl& url, const HttpsGet& request,
                                                           ssl::context& tls, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  // The resolver has no deadline of its own, so it races a timer and the loser is cancelled.
  // as_tuple turns a failed lookup into an ordinary result; as an exception it would not win the
  // race, and the error would surface only after the timer ran out.
  auto resolved = co_await (resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (resolved.index() == 1) co_return std::unexpected(describe(beast::error::timeout, url, request.timeout));
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return std::unexpected(describe(rec, url, request.timeout));

  beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
  boost::system::error_code ec;
  // Parsed only to learn whether the host is a literal address: server name indication carries DNS
  // names, not addresses.
  asio::ip::make_address(url.host, ec);
  bool is_address = !ec;
  if (!is_address && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
    co_return std::unexpected("the request to " + url.host + " failed: no server name indication");
  // verify_peer alone checks the certificate chain; this also ties the certificate to the host
  // asked for, and must be set before the handshake.
  stream.set_verify_callback(ssl::host_name_verification(url.host));
  // Set once, this absolute time bounds the connect, handshake, write and reads that follow.
  beast::get_lowest_layer(stream).expires_at(deadline);

  auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(describe(cec, url, request.timeout));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::unexpected(describe(hec, url, request.timeout));

  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  req.set(http::field::host, url.port == "443" ? host : host + ":" + url.port);
  req.set(http::field::user_agent, "qel-updater");
  req.set(http::field::accept, request.accept);
  auto [wec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::unexpected(describe(wec, url, request.timeout));

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(request.body_limit);
  auto [rhec, head_size] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rhec) co_return std::unexpected(describe(rhec, url, request.timeout));

  Hop hop;
  hop.response.status = parser.get().result_int();
  if (auto len = parser.content_length()) hop.response.content_length = *len;
  // Returns before either callback runs, so the caller never sees the head or body of a redirect.
  if (hop.response.status >= 300 && hop.response.status < 400) {
    hop.location = std::string(parser.get()[http::field::location]);
    co_return hop;
  }
  if (request.on_head) request.on_head(hop.response);
  // The body of a 404, say, is still read to its end and counted against the limit, but not passed
  // on.
  bool success = hop.response.status / 100 == 2;
  char chunk[64 * 1024];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    auto [bec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // The parser reports need_buffer when the chunk is full while more body follows; the next
    // round offers the chunk again.
    if (bec == http::error::need_buffer) bec = {};
    if (bec == http::error::body_limit) co_return std::unexpected("the answer of " + url.host + " is too large");
    if (bec) co_return std::unexpected(describe(bec, url, request.timeout));
    // After the read, size holds the space left over: 1536 left of 65536 means 64000 bytes
    // arrived. The view passed on is valid only during the callback, as the chunk is reused.
    std::size_t got = sizeof chunk - parser.get().body().size;
    if (success && got > 0 && request.on_body) request.on_body(std::string_view(chunk, got));
  }
  co_return hop;
}

}  // namespace

// Takes the request by value so that it lives in the coroutine's frame, where fetch_once can refer
// to it across suspensions.
asio::awaitable<std::expected<HttpsResponse, std::string>> https_get(HttpsGet request) {
  auto url = parse_https_url(request.url);
  if (!url) co_return std::unexpected(url.error());
  ssl::context tls(ssl::context::tls_client);
  // The system's roots; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR here when they are set.
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
  auto deadline = Clock::now() + request.timeout;
  // Six requests at most: five redirects are followed, and a sixth ends in the error below.
  for (int hops = 0; hops < 6; ++hops) {
    auto hop = co_await fetch_once(*url, request, tls, deadline);
    if (!hop) co_return std::unexpected(hop.error());
    if (hop->location.empty() || hop->response.status < 300 || hop->response.status >= 400) co_return hop->response;
    // Redirects stay on HTTPS; a path alone keeps the host.
    if (hop->location.starts_with("/")) {
      url->target = hop->location;
    } else {
      auto next = parse_https_url(hop->location);
      if (!next) co_return std::unexpected("the update server redirected to " + hop->location);
      *url = *next;
    }
  }
  co_return std::unexpected("the request to " + url->host + " was redirected too often");
}

}  // namespace qel::shell
