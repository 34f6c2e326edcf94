#pragma once
// A stand-in for the daemon's tunnel endpoint: a real WebSocket server on loopback (plain or TLS)
// that records the opening request, checks the bearer token, and lets a test play the USB/IP
// client through the frames it sends and receives.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <pthread.h>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qel::usb::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the daemon received from the tunnel.
struct Frame {
  enum class Kind { binary, text, pong, close, ended };
  Kind kind = Kind::ended;
  std::string data;             // payload (binary, text, pong) or close reason text
  std::uint16_t close_code = 0; // 0: the Close frame had no payload
};

struct CapturedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they came

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, name)) return v;
    }
    return std::nullopt;
  }
};

struct DaemonOptions {
  std::string token = "test-token";
  // Answer to the upgrade: 101 accepts (when the token matches; else 401 Unauthorized).
  unsigned status = 101;
  std::chrono::milliseconds upgrade_delay{0};
  bool never_answer = false;  // read the request and then stay silent
  // TLS: the server's certificate chain and key in PEM files; empty for plain WebSocket.
  bool no_delay = false;  // the daemon's own sockets: Nagle's algorithm off
  std::string cert_file = {};
  std::string key_file = {};
};

// One accepted tunnel, as the test sees it.
class DaemonConnection {
 public:
  struct Command {
    enum class Kind { binary, text, ping, close, drop };
    Kind kind;
    std::string data;
  };
  using CommandChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Command)>;

  explicit DaemonConnection(asio::any_io_executor ex) : commands(ex, 65536) {}

  CapturedRequest request;
  CommandChannel commands;
  std::atomic<bool> paused{false};

  void send_binary(const std::vector<std::uint8_t>& bytes) {
    push({Command::Kind::binary, std::string(bytes.begin(), bytes.end())});
  }
  void send_text(std::string text) { push({Command::Kind::text, std::move(text)}); }
  void ping(std::string payload) { push({Command::Kind::ping, std::move(payload)}); }
  void close() { push({Command::Kind::close, {}}); }
  // Ends the TCP connection without a closing handshake.
  void drop() { push({Command::Kind::drop, {}}); }
  // A read is always on its way, so a pause takes hold after the next frame the daemon reads; from
  // then on it reads nothing, and the tunnel's frames wait in the socket.
  void pause_reading() { paused = true; }
  void resume_reading() { paused = false; }

  // The next frame from the tunnel, or nothing within the time.
  std::optional<Frame> next(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return !frames_.empty(); })) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  // The next Binary frame, skipping pongs.
  std::optional<std::vector<std::uint8_t>> next_binary(std::chrono::milliseconds timeout = 20s) {
    while (auto f = next(timeout)) {
      if (f->kind == Frame::Kind::binary) return std::vector<std::uint8_t>(f->data.begin(), f->data.end());
      if (f->kind != Frame::Kind::pong) {
        unexpected_.push_back(std::move(*f));
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::vector<Frame> unexpected_;

  void record(Frame f) {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(f));
    }
    cv_.notify_all();
  }

 private:
  void push(Command c) {
    if (!commands.try_send(boost::system::error_code{}, std::move(c))) throw std::runtime_error("command queue full");
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;
};

class TestDaemon {
 public:
  explicit TestDaemon(DaemonOptions options = {}) : options_(std::move(options)), acceptor_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    if (!options_.cert_file.empty()) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(options_.cert_file);
      tls_->use_private_key_file(options_.key_file, asio::ssl::context::pem);
    }
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TestDaemon() {
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // CPU time the daemon's own thread has used so far (a benchmark shows it apart from the tunnel's).
  double thread_cpu_seconds() {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  // The base URL of the computer as the front end knows it.
  std::string base_url(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }

  // The next connection whose opening request has arrived.
  std::shared_ptr<DaemonConnection> wait_connection(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return taken_ < connections_.size(); })) return nullptr;
    return connections_[taken_++];
  }
  std::size_t connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (options_.no_delay) socket.set_option(tcp::no_delay(true), ec);
      if (tls_) {
        asio::co_spawn(ioc_, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(ioc_, serve(websocket::stream<beast::tcp_stream>(std::move(socket))), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *tls_);
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(std::move(ws));
  }

  template <class Ws>
  asio::awaitable<void> serve(Ws ws) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(ws.next_layer(), buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;

    auto conn = std::make_shared<DaemonConnection>(ioc_.get_executor());
    conn->request.method = std::string(req.method_string());
    conn->request.target = std::string(req.target());
    conn->request.version = std::to_string(req.version());
    for (const auto& field : req) conn->request.headers.emplace_back(field.name_string(), field.value());
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(conn);
    }
    cv_.notify_all();

    asio::steady_timer timer(ioc_);
    if (options_.never_answer) {
      timer.expires_after(std::chrono::hours(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (options_.upgrade_delay.count() > 0) {
      timer.expires_after(options_.upgrade_delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    unsigned status = options_.status;
    if (status == 101 && req[http::field::authorization] != "Bearer " + options_.token) status = 401;
    if (status != 101) {
      http::response<http::empty_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::content_length, "0");
      co_await http::async_write(ws.next_layer(), res, asio::as_tuple(asio::use_awaitable));
      conn->record({Frame::Kind::ended, {}, 0});
      co_return;
    }
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) {
      conn->record({Frame::Kind::ended, aec.message(), 0});
      co_return;
    }
    ws.binary(true);
    ws.auto_fragment(false);
    ws.read_message_max(64u * 1024 * 1024);
    ws.control_callback([conn](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) conn->record({Frame::Kind::pong, std::string(payload), 0});
    });

    bool reading = true;
    bool writing = true;
    asio::co_spawn(ioc_, write_loop(ws, conn, reading, writing), asio::detached);
    beast::flat_buffer rbuf;
    asio::steady_timer pause(ioc_);
    while (reading) {
      auto [ec, bytes] = co_await ws.async_read(rbuf, asio::as_tuple(asio::use_awaitable));
      if (ec == websocket::error::closed) {
        conn->record({Frame::Kind::close, std::string(ws.reason().reason.data(), ws.reason().reason.size()), static_cast<std::uint16_t>(ws.reason().code)});
        break;
      }
      if (ec) {
        conn->record({Frame::Kind::ended, ec.message(), 0});
        break;
      }
      // Read before the frame is handed over: a pause asked for after seeing this frame applies
      // from the next one, which is already being read.
      const bool park = conn->paused;
      conn->record({ws.got_text() ? Frame::Kind::text : Frame::Kind::binary, beast::buffers_to_string(rbuf.data()), 0});
      rbuf.consume(rbuf.size());
      while (park && conn->paused) {
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    reading = false;
    conn->commands.close();
    // Keep the stream alive until the writer has let go of it.
    while (writing) {
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  template <class Ws>
  asio::awaitable<void> write_loop(Ws& ws, std::shared_ptr<DaemonConnection> conn, bool& reading, bool& writing) {
    while (reading) {
      auto [ec, cmd] = co_await conn->commands.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      using K = DaemonConnection::Command::Kind;
      boost::system::error_code wec;
      switch (cmd.kind) {
        case K::binary:
          ws.binary(true);
          std::tie(wec, std::ignore) = co_await ws.async_write(asio::buffer(cmd.data), asio::as_tuple(asio::use_awaitable));
          break;
        case K::text:
          ws.text(true);
          std::tie(wec, std::ignore) = co_await ws.async_write(asio::buffer(cmd.data), asio::as_tuple(asio::use_awaitable));
          break;
        case K::ping:
          std::tie(wec) = co_await ws.async_ping(websocket::ping_data(cmd.data.data(), cmd.data.size()), asio::as_tuple(asio::use_awaitable));
          break;
        case K::close:
          std::tie(wec) = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
          break;
        case K::drop: {
          auto& s = beast::get_lowest_layer(ws).socket();
          s.set_option(asio::socket_base::linger(true, 0), wec);
          s.close(wec);
          break;
        }
      }
    }
    writing = false;
  }

  DaemonOptions options_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::unique_ptr<asio::ssl::context> tls_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<DaemonConnection>> connections_;
  std::size_t taken_ = 0;
};

}  // namespace qel::usb::test
