#include "usb/mod/tunnel_session.hpp"

#include <openssl/ssl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "lib/state_registry.hpp"
#include "usb/mod/shares.hpp"
#include "usb/mod/state_message.hpp"
#include "usb/mod/usb_share_event.hpp"
#include "usb/mod/ws_address.hpp"

namespace qel::usb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr auto tunnel_prefix = "Could not open the USB tunnel: ";

// ---- Failure texts of the WebSocket client ---------------------------------------------------

std::string os_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

std::string io_error(const error_code& ec) { return "IO error: " + os_text(ec); }

std::string resolve_error(const error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data) {
    return "IO error: could not resolve to any address";
  }
  return io_error(ec);
}

std::string tls_error(const error_code& ec) { return "TLS error: " + ec.message(); }

bool same_category(const error_code& ec, const error_code& sample) { return ec.category() == sample.category(); }

std::string handshake_error(const error_code& ec, const websocket::response_type& response) {
  if (ec == websocket::error::upgrade_declined) {
    std::string reason(response.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(response.result()));
    return "HTTP error: " + std::to_string(response.result_int()) + " " + reason;
  }
  if (ec == websocket::error::closed) return "Connection closed normally";
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
    return "WebSocket protocol error: Handshake not finished";
  }
  if (same_category(ec, websocket::error::closed)) return "WebSocket protocol error: " + ec.message();
  if (same_category(ec, http::error::end_of_stream)) return "HTTP format error: " + ec.message();
  if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated) return tls_error(ec);
  return io_error(ec);
}

std::string timed_out_error() {
  return io_error(error_code(ETIMEDOUT, boost::system::system_category()));
}

// ---- Trust ----------------------------------------------------------------------------------

// The roots a wss tunnel trusts, read anew for every connection so that a changed store or
// environment applies to the next share without a restart.
std::expected<std::shared_ptr<ssl::context>, std::string> client_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  const bool has_file = file && *file;
  const bool has_dir = dir && *dir;
  if (has_file || has_dir) {
    // Only the named certificates: a private test or company authority, not the system's roots.
    if (has_file) {
      ctx->load_verify_file(file, ec);
      if (ec) return std::unexpected(tls_error(ec));
    }
    if (has_dir) {
      ctx->add_verify_path(dir, ec);
      if (ec) return std::unexpected(tls_error(ec));
    }
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected(tls_error(ec));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// ---- Memory ---------------------------------------------------------------------------------

// ---- The session's own wake-ups -------------------------------------------------------------

struct Event {
  enum class Kind { read, outbound, stop, exporter, connected, closed };
  Kind kind;
  error_code ec;                            // read
  std::optional<Chunk> message;             // outbound: a reply, or none once the channel closed
  std::optional<std::string> connect_error; // connected
};

// Everything the session waits for arrives here, on the session's strand. Each source has at
// most one event outstanding (its next operation starts only after the loop took the last one),
// so every event present at once was ready at the same moment.
class Mailbox {
 public:
  explicit Mailbox(Strand strand) : strand_(strand), deadline_(strand) {}

  void post(Event e) {
    events_.push_back(std::move(e));
    // The waiting loop resumes on the strand this runs on: queued behind the running handler
    // rather than woken on another thread, as a cancelled timer would be.
    if (waiter_) {
      asio::post(strand_, [waiter = std::move(*waiter_)]() mutable { std::move(waiter)(); });
      waiter_.reset();
    }
    deadline_.cancel();
  }
  bool empty() const { return events_.empty(); }
  std::size_t size() const { return events_.size(); }
  Event take(std::size_t i) {
    Event e = std::move(events_[i]);
    events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(i));
    return e;
  }
  // Returns once an event is present or the deadline has passed.
  asio::awaitable<void> wait(Clock::time_point deadline = Clock::time_point::max()) {
    if (!events_.empty() || Clock::now() >= deadline) co_return;
    if (deadline == Clock::time_point::max()) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) { waiter_.emplace(std::move(handler)); }, asio::use_awaitable);
      co_return;
    }
    deadline_.expires_at(deadline);
    co_await deadline_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  Strand strand_;
  // Held in an optional: this Boost's handler cannot be move-assigned.
  std::optional<asio::any_completion_handler<void()>> waiter_;
  asio::steady_timer deadline_;
  std::deque<Event> events_;
};

// ---- The tunnel -----------------------------------------------------------------------------

struct Inputs {
  WsAddress address;
  std::string token;
  std::string bus_id;
  std::shared_ptr<UsbDevice> device;
  std::shared_ptr<lib::AppHandle> app;
  std::string session_id;
  std::shared_ptr<runtime::Signal> stop;
  TunnelOptions options;
};

template <class Ws>
class Tunnel : public std::enable_shared_from_this<Tunnel<Ws>> {
 public:
  Tunnel(Strand strand, Inputs in, std::shared_ptr<ssl::context> tls)
      : strand_(strand), in_(std::move(in)), tls_(std::move(tls)), resolver_(strand), box_(strand),
        rng_(std::random_device{}()) {
    if constexpr (std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      ws_ = std::make_shared<Ws>(strand);
    } else {
      ws_ = std::make_shared<Ws>(strand, *tls_);
    }
  }

  asio::awaitable<SessionOutcome> run() {
    watch_stop();
    if (auto failure = co_await open()) {
      release();
      if (*failure == stopped_while_opening) co_return ShareEnd::disconnected();
      co_return std::unexpected(std::move(*failure));
    }
    co_return co_await relay();
  }

 private:
  static constexpr const char* stopped_while_opening = "";

  // -- Connecting --

  // Nothing once the tunnel is open; else the error text, or `stopped_while_opening` when the
  // share was stopped and the daemon did not answer in time.
  asio::awaitable<std::optional<std::string>> open() {
    auto self = this->shared_from_this();
    asio::co_spawn(strand_, connect(), [self](std::exception_ptr e, std::optional<std::string> failure) {
      if (e) failure = std::string(tunnel_prefix) + "IO error: connection attempt failed";
      self->box_.post({Event::Kind::connected, {}, {}, std::move(failure)});
    });
    auto deadline = Clock::now() + in_.options.timings.connect_limit;
    while (true) {
      co_await box_.wait(deadline);
      if (box_.empty()) {  // the deadline passed
        if (stopped_) co_return std::string(stopped_while_opening);
        co_return std::string(tunnel_prefix) + timed_out_error();
      }
      Event e = box_.take(0);
      if (e.kind == Event::Kind::stop) {
        stopped_ = true;
        deadline = std::min(deadline, Clock::now() + in_.options.timings.stop_grace);
        continue;
      }
      if (e.kind == Event::Kind::connected) co_return std::move(e.connect_error);
    }
  }

  asio::awaitable<std::optional<std::string>> connect() {
    const WsAddress& a = in_.address;
    auto [rec, results] =
        co_await resolver_.async_resolve(a.host, std::to_string(a.port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return tunnel_prefix + resolve_error(rec);
    if (results.empty()) co_return std::string(tunnel_prefix) + "IO error: could not resolve to any address";

    auto& tcp_layer = beast::get_lowest_layer(*ws_);
    auto [cec, endpoint] = co_await tcp_layer.async_connect(results, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return tunnel_prefix + io_error(cec);
    // Every URB waits for its answer, so Nagle's algorithm meeting the peer's delayed ACK would add
    // about 40 ms to each round trip (2.8 MB/s with one transfer in flight). The bytes are the same.
    boost::system::error_code nodelay_ignored;
    tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_ignored);

    if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      auto& tls = ws_->next_layer();
      if (!is_ip_literal(a.host) && !SSL_set_tlsext_host_name(tls.native_handle(), a.host.c_str())) {
        co_return std::string(tunnel_prefix) + "TLS error: could not set the server name";
      }
      tls.set_verify_callback(ssl::host_name_verification(a.host));
      auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (tec) co_return tunnel_prefix + tls_error(tec);
    }

    // Exactly the standard opening request and the bearer credential: no agent name, no
    // subprotocol, no extension offer.
    const std::string authorization = "Bearer " + in_.token;
    ws_->set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      req.set(http::field::connection, "Upgrade");
      req.set(http::field::authorization, authorization);
    }));
    websocket::stream_base::timeout no_timeouts{websocket::stream_base::none(), websocket::stream_base::none(), false};
    ws_->set_option(no_timeouts);  // the session bounds opening itself; an open tunnel has no idle limit
    ws_->read_message_max(tunnel_message_limit);
    ws_->auto_fragment(false);  // every exporter reply is exactly one frame
    // A client masks what it sends, through a buffer of this size: at Beast's 4 KiB a 64 KiB URB
    // would leave in 16 writes. The frame on the wire is the same.
    ws_->write_buffer_bytes(tunnel_write_buffer);
    ws_->binary(true);
    websocket::response_type response;
    auto [hec] = co_await ws_->async_handshake(response, a.host_header, a.target, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return tunnel_prefix + handshake_error(hec, response);
    co_return std::nullopt;
  }

  // -- Relaying --

  asio::awaitable<SessionOutcome> relay() {
    auto self = this->shared_from_this();
    auto ex = runtime::Runtime::get().executor();
    // The channels' own executor serves only a native thread's blocked hand-over, which must
    // still complete once the tunnel's thread has ended.
    inbound_.emplace(tunnel_channel_capacity, ex);
    outbound_.emplace(tunnel_channel_capacity, ex);

    // The exporter gets the device; from here on the tunnel no longer holds it.
    auto starter = in_.options.exporter ? in_.options.exporter : ExporterStarter(
        [](std::string bus_id, std::shared_ptr<UsbDevice> device, ChunkChannel inbound, ChunkChannel outbound) {
          return usbip_exporter(std::move(bus_id), std::move(device), std::move(inbound), std::move(outbound));
        });
    asio::co_spawn(strand_, starter(in_.bus_id, std::move(in_.device), *inbound_, *outbound_),
                   asio::bind_executor(strand_, [self](std::exception_ptr e, ShareEnd end) {
                     if (e) {
                       self->exporter_end_ = std::unexpected(runtime::lost_job_text(runtime::Runtime::get().next_job_id()));
                     } else {
                       self->exporter_end_ = std::move(end);
                     }
                     // The exporter's receiving end is gone: a hand-over waiting for room fails.
                     self->inbound_->close();
                     self->box_.post({Event::Kind::exporter, {}, {}, {}});
                   }));

    if (stopped_) box_.post({Event::Kind::stop, {}, {}, {}});
    start_read();
    start_outbound();

    while (true) {
      co_await box_.wait();
      if (box_.empty()) continue;
      // When several waits are ready at once, none has priority.
      std::uniform_int_distribution<std::size_t> pick(0, box_.size() - 1);
      Event e = box_.take(pick(rng_));
      switch (e.kind) {
        case Event::Kind::read:
          if (e.ec) co_return co_await close_and_wait();  // the stream ended or failed: not reported
          co_await on_message();
          start_read();
          break;
        case Event::Kind::outbound: {
          if (!e.message) co_return co_await close_and_wait();
          auto [wec, n] = co_await ws_->async_write(asio::buffer(*e.message), asio::as_tuple(asio::use_awaitable));
          if (wec) co_return co_await close_and_wait();
          start_outbound();
          break;
        }
        case Event::Kind::stop:
          start_close();
          co_return co_await close_and_wait();
        case Event::Kind::exporter: {
          start_close();
          // The daemon's answer to the Close frame is not awaited, only the frame going out.
          co_await settle(Clock::now() + in_.options.timings.close_grace, true);
          SessionOutcome outcome = std::move(*exporter_end_);
          release();
          co_return outcome;
        }
        case Event::Kind::connected:
        case Event::Kind::closed:
          break;
      }
    }
  }

  asio::awaitable<void> on_message() {
    if (ws_->got_text()) {
      auto text = beast::buffers_to_string(read_buffer_.data());
      read_buffer_.consume(read_buffer_.size());
      auto message = parse_state_message(text);
      if (message && message->t == "state") {
        emit_usb_share_event(*in_.app, {in_.session_id, message->state, message->reason, message->localBusId});
      }
      co_return;
    }
    if (!inbound_open_) {
      read_buffer_.consume(read_buffer_.size());
      co_return;
    }
    auto data = read_buffer_.data();
    Chunk chunk(static_cast<const std::uint8_t*>(data.data()),
                static_cast<const std::uint8_t*>(data.data()) + data.size());
    read_buffer_.consume(read_buffer_.size());
    // Waiting for room here holds the loop, and with it the socket: that is the flow control.
    if (!co_await inbound_->send(std::move(chunk))) inbound_open_ = false;
  }

  // After the loop: hand the exporter the end of its input, close the socket's write half and
  // give the exporter its time to finish.
  asio::awaitable<SessionOutcome> close_and_wait() {
    drop_inbound();
    if (!close_started_ && ws_->is_open()) start_close();
    co_await settle(Clock::now() + in_.options.timings.exporter_wait, false);
    SessionOutcome outcome = ShareEnd::disconnected();
    if (exporter_end_ && exporter_end_->has_value()) outcome = std::move(*exporter_end_);
    release();
    co_return outcome;
  }

  // Waits until the exporter has ended and the Close frame is out, or the deadline.
  asio::awaitable<void> settle(Clock::time_point deadline, bool exporter_done) {
    while (true) {
      const bool exporter_ok = exporter_done || exporter_end_.has_value();
      const bool close_ok = !close_started_ || close_done_;
      if (exporter_ok && close_ok) co_return;
      co_await box_.wait(deadline);
      if (box_.empty()) co_return;  // deadline
      box_.take(0);  // exporter and close events only mark their flags; nothing else is served now
    }
  }

  void start_read() {
    auto self = this->shared_from_this();
    ws_->async_read(read_buffer_, [self](error_code ec, std::size_t) {
      self->box_.post({Event::Kind::read, ec, {}, {}});
    });
  }

  void start_outbound() {
    auto self = this->shared_from_this();
    asio::co_spawn(strand_, [self]() -> asio::awaitable<void> {
      auto message = co_await self->outbound_->receive();
      self->box_.post({Event::Kind::outbound, {}, std::move(message), {}});
    }, asio::detached);
  }

  // A Close frame without payload: no status code, no reason.
  void start_close() {
    if (close_started_) return;
    close_started_ = true;
    auto self = this->shared_from_this();
    ws_->async_close(websocket::close_reason{}, [self](error_code) {
      self->close_done_ = true;
      self->box_.post({Event::Kind::closed, {}, {}, {}});
    });
  }

  void watch_stop() {
    auto self = this->shared_from_this();
    asio::co_spawn(strand_, [self]() -> asio::awaitable<void> {
      co_await self->in_.stop->wait();
      if (self->stop_watch_cancelled_) co_return;
      self->box_.post({Event::Kind::stop, {}, {}, {}});
    }, asio::bind_cancellation_slot(stop_watch_.slot(), asio::detached));
  }

  void drop_inbound() {
    inbound_open_ = false;
    if (inbound_) inbound_->close();
  }

  // Lets go of the channels and the connection; pending operations end with errors and find
  // nobody waiting.
  void release() {
    drop_inbound();
    if (outbound_) outbound_->close();
    stop_watch_cancelled_ = true;
    stop_watch_.emit(asio::cancellation_type::terminal);
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).close();
  }

  Strand strand_;
  Inputs in_;
  std::shared_ptr<ssl::context> tls_;
  std::shared_ptr<Ws> ws_;
  tcp::resolver resolver_;
  Mailbox box_;
  std::minstd_rand rng_;
  asio::cancellation_signal stop_watch_;
  bool stop_watch_cancelled_ = false;
  bool stopped_ = false;

  beast::flat_buffer read_buffer_;
  std::optional<ChunkChannel> inbound_;
  std::optional<ChunkChannel> outbound_;
  bool inbound_open_ = true;
  bool close_started_ = false;
  bool close_done_ = false;
  std::optional<SessionOutcome> exporter_end_;
};

// A detached thread with the default stack: the tunnel's coroutines and TLS run on it.
std::optional<std::string> start_tunnel_thread(const std::string& name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return e.code().message();
  }
  return std::nullopt;
}

asio::awaitable<SessionOutcome> run_on_strand(Strand strand, Inputs in) {
  if (in.address.tls) {
    auto tls = client_tls_context();
    if (!tls) co_return std::unexpected(tunnel_prefix + tls.error());
    using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto tunnel = std::make_shared<Tunnel<Ws>>(strand, std::move(in), *tls);
    co_return co_await tunnel->run();
  }
  using Ws = websocket::stream<beast::tcp_stream>;
  auto tunnel = std::make_shared<Tunnel<Ws>>(strand, std::move(in), nullptr);
  co_return co_await tunnel->run();
}

}  // namespace

asio::awaitable<SessionOutcome> usb_tunnel_session(std::string address, std::string token, std::string bus_id,
                                                   std::shared_ptr<UsbDevice> device,
                                                   std::shared_ptr<lib::AppHandle> app, std::string session_id,
                                                   std::shared_ptr<runtime::Signal> stop, TunnelOptions options) {
  auto parsed = parse_ws_address(address);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (!valid_header_value("Bearer " + token)) co_return std::unexpected(std::string("failed to parse header value"));

  // URB-sized buffers (64 KiB and up) cross threads thousands of times a second.
  runtime::keep_freed_buffers(4 * 1024 * 1024);
  // The whole tunnel runs on one strand: its socket halves, channels and wake-ups are never
  // touched by two threads at once. The strand has a thread of its own, so a read, the exporter's
  // parsing and the replies' writes follow each other there without waking another thread; only
  // the device's endpoint threads hand work across.
  auto io = std::make_shared<asio::io_context>(1);
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(io->get_executor());
  auto tunnel_body = [io] { io->run(); };  // until the tunnel and whatever it left pending have ended
  if (auto failure = start_tunnel_thread("usb-tunnel", std::move(tunnel_body))) {
    // Out of threads: this share ends, the program and the other shares go on.
    co_return std::unexpected("Could not start a thread for the USB tunnel: " + *failure);
  }
  Strand strand = asio::make_strand(asio::any_io_executor(io->get_executor()));
  Inputs in{std::move(*parsed), std::move(token), std::move(bus_id), std::move(device), std::move(app),
            std::move(session_id), std::move(stop), std::move(options)};
  auto [error, outcome] = co_await asio::co_spawn(strand, run_on_strand(strand, std::move(in)),
                                                  asio::as_tuple(asio::use_awaitable));
  work->reset();
  if (error) std::rethrow_exception(error);
  co_return std::move(outcome);
}

asio::awaitable<void> share_session_task(ShareSession session, TunnelOptions options) {
  auto app = session.app;
  SessionOutcome outcome = co_await usb_tunnel_session(std::move(session.address), std::move(session.token),
                                                       std::move(session.bus_id), std::move(session.device), app,
                                                       session.session_id, std::move(session.stop),
                                                       std::move(options));
  std::string state = "disconnected";
  std::optional<std::string> reason;
  if (!outcome) {
    state = "failed";
    reason = outcome.error();
  } else if (outcome->kind == ShareEnd::Kind::failed) {
    state = "failed";
    reason = outcome->reason;
  } else if (outcome->kind == ShareEnd::Kind::unplugged) {
    state = "failed";
    reason = "The device was unplugged.";
  }
  if (reason) {
    std::string line = "usb " + session.session_id + ": " + *reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // Only this share's own entry: a newer share under the same session id keeps running.
  if (auto* shares = app->state().try_get<Shares>()) shares->remove(session.session_id, session.share);
  emit_usb_share_event(*app, {session.session_id, state, reason, std::nullopt});
}

}  // namespace qel::usb
