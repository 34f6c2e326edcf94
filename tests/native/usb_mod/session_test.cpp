// Share sessions driven directly: a device pulled out, a slow exporter, a replaced session id,
// TLS against a test authority, and the bound on opening.

#include <boost/asio/steady_timer.hpp>
#include <pthread.h>
#include <filesystem>
#include <fstream>
#include <future>

#include "runtime/runtime.hpp"
#include "usb/backend/emulated_device.hpp"
#include "usb/mod/shares.hpp"
#include "usb/mod/tunnel_session.hpp"
#include "usb/mod/tunnel_url.hpp"
#include "usb_mod/share_fixture.hpp"

namespace qel::usb::test {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// An exporter that takes 8 seconds to notice that its input has closed.
asio::awaitable<ShareEnd> slow_exporter(std::shared_ptr<std::promise<void>> ended, ChunkChannel inbound) {
  while (co_await inbound.receive()) {
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(8));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  ended->set_value();
  co_return ShareEnd::failed("late");
}

// Threads of this process that carry a tunnel.
int tunnel_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "usb-tunnel") ++n;
  }
  return n;
}

class SessionTest : public ShareFixture {
 protected:
  // Starts a share the way usb_share does, with a device the test keeps a hold of.
  std::uint64_t start(const std::string& base, const std::string& session, std::shared_ptr<UsbDevice> device,
                      const std::string& bus_id = "emulated-1", TunnelOptions options = {}) {
    auto& shares = app->state().get<Shares>();
    auto [sender, signal] = make_stop_signal();
    auto share = shares.next_share();
    shares.insert(session, ShareEntry{std::move(sender), bus_id, "addr", share});
    runtime::spawn(share_session_task(
        ShareSession{*tunnel_url(base, session), daemon_token(), bus_id, std::move(device), session, signal, app, share},
        std::move(options)));
    return share;
  }
};

TEST_F(SessionTest, UnpluggedDeviceEndsFailedAfterAClose) {
  TestDaemon daemon;
  auto device = std::make_shared<EmulatedLoopbackDevice>("emulated-1");
  CaptureStderr();
  start(daemon.base_url(), "S", device);
  auto conn = daemon.wait_connection();
  ASSERT_TRUE(conn);
  import_and_echo(*conn);
  conn->send_binary(submit(10, 1, 1, 512));  // a read that waits for data
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  device->simulate_unplug();

  std::optional<Frame> close;
  while (auto f = conn->next()) {
    if (f->kind == Frame::Kind::close) {
      close = f;
      break;
    }
  }
  ASSERT_TRUE(close);
  auto last = wait_last_event("S");
  ASSERT_TRUE(last);
  EXPECT_EQ(json::serialize(*last),
            R"({"sessionId":"S","state":"failed","reason":"The device was unplugged.","localBusId":null})");
  EXPECT_EQ(GetCapturedStderr(), "usb S: The device was unplugged.\n");
  EXPECT_EQ(shares_text(), "[]");
}

TEST_F(SessionTest, ExporterThatOutlivesTheWaitEndsDisconnectedAfterFiveSeconds) {
  TestDaemon daemon;
  auto exporter_ended = std::make_shared<std::promise<void>>();
  TunnelOptions options;
  // The coroutine takes what it needs as parameters: it outlives the starter that made it.
  options.exporter = [exporter_ended](std::string, std::shared_ptr<UsbDevice>, ChunkChannel inbound, ChunkChannel) {
    return slow_exporter(exporter_ended, std::move(inbound));
  };
  start(daemon.base_url(), "S", std::make_shared<EmulatedLoopbackDevice>("emulated-1"), "emulated-1", options);
  auto conn = daemon.wait_connection();
  ASSERT_TRUE(conn);
  conn->send_text(R"({"t":"state","state":"connected"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto closed_at = std::chrono::steady_clock::now();
  conn->close();
  auto last = wait_last_event("S");
  const auto waited = std::chrono::steady_clock::now() - closed_at;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("state"), "disconnected");
  EXPECT_EQ(last->at("reason"), nullptr);
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  // The exporter was not cancelled: it still finishes by itself.
  EXPECT_EQ(exporter_ended->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(SessionTest, ReplacedSessionIdStopsOnlyTheOldShare) {
  TestDaemon daemon;
  auto first = start(daemon.base_url(), "S", std::make_shared<EmulatedLoopbackDevice>("emulated-1"));
  auto old_conn = daemon.wait_connection();
  ASSERT_TRUE(old_conn);
  // A new share under the same session id replaces the entry, which stops the old share.
  auto second = start(daemon.base_url(), "S", std::make_shared<EmulatedLoopbackDevice>("emulated-2"), "emulated-2");
  EXPECT_NE(first, second);
  auto new_conn = daemon.wait_connection();
  ASSERT_TRUE(new_conn);
  EXPECT_GE(tunnel_threads(), 1);
  auto close = old_conn->next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, Frame::Kind::close);
  ASSERT_TRUE(wait_last_event("S"));

  // The old share's end left the new share's entry, and the new share, running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(shares_text(), R"([{"sessionId":"S","busId":"emulated-2","addressId":"addr"}])");
  new_conn->send_binary(import_request("emulated-2"));
  auto reply = new_conn->next_binary();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 320u);

  call("usb_stop", {{"sessionId", "S"}});
  auto new_close = new_conn->next();
  ASSERT_TRUE(new_close);
  EXPECT_EQ(new_close->kind, Frame::Kind::close);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (events_of("S").size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(events_of("S").size(), 2u);
  EXPECT_EQ(shares_text(), "[]");
  // Each tunnel's own thread ends with its share.
  while (tunnel_threads() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(tunnel_threads(), 0);
}

TEST_F(SessionTest, OpeningIsBounded) {
  TestDaemon daemon({.never_answer = true});
  TunnelOptions options;
  options.timings.connect_limit = std::chrono::milliseconds(500);
  CaptureStderr();
  start(daemon.base_url(), "S", std::make_shared<EmulatedLoopbackDevice>("emulated-1"), "emulated-1", options);
  auto last = wait_last_event("S");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("state"), "failed");
  EXPECT_EQ(last->at("reason"), "Could not open the USB tunnel: IO error: Connection timed out (os error 110)");
  EXPECT_EQ(GetCapturedStderr(), "usb S: Could not open the USB tunnel: IO error: Connection timed out (os error 110)\n");
  EXPECT_EQ(shares_text(), "[]");
}

// While it lives, no thread of this process can start: each new thread asks for a stack larger
// than the address space, and its creation fails as it does when the system is out of threads.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{1} << 50);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST_F(SessionTest, ATunnelWhoseThreadCannotStartEndsFailedAndTheProgramGoesOn) {
  TestDaemon daemon;
  auto device = std::make_shared<EmulatedLoopbackDevice>("emulated-1");
  std::weak_ptr<UsbDevice> held = device;
  CaptureStderr();
  std::optional<json::value> last;
  runtime::Runtime::get();  // its workers run before threads are refused: the share runs on them
  {
    NoNewThreads no_threads;
    start(daemon.base_url(), "S", std::move(device), "emulated-1");
    last = wait_last_event("S");
  }
  ASSERT_TRUE(last);
  const std::string reason = "Could not start a thread for the USB tunnel: Resource temporarily unavailable";
  EXPECT_EQ(json::serialize(*last), R"({"sessionId":"S","state":"failed","reason":")" + reason + R"(","localBusId":null})");
  EXPECT_EQ(GetCapturedStderr(), "usb S: " + reason + "\n");
  EXPECT_EQ(shares_text(), "[]");
  EXPECT_TRUE(held.expired()) << "the device is let go";

  // The next share of the same device runs.
  start(daemon.base_url(), "T", std::make_shared<EmulatedLoopbackDevice>("emulated-1"));
  auto conn = daemon.wait_connection();
  ASSERT_TRUE(conn);
  import_and_echo(*conn);
  EXPECT_FALSE(call("usb_stop", {{"sessionId", "T"}}).is_error());
  ASSERT_TRUE(wait_last_event("T"));
}

// A certificate authority and a server certificate for localhost, made for this test run.
class TestAuthority {
 public:
  TestAuthority() {
    dir = fs::temp_directory_path() / ("qel-ca-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string d = dir.string();
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=Qel Test Authority' && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf";
    ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~TestAuthority() { fs::remove_all(dir); }
  fs::path dir;
  bool ok = false;
};

TEST_F(SessionTest, WssTrustsTheAuthorityNamedBySslCertFile) {
  TestAuthority ca;
  ASSERT_TRUE(ca.ok);
  TestDaemon daemon({.cert_file = (ca.dir / "server.pem").string(), .key_file = (ca.dir / "server.key").string()});
  set_token("addr", daemon_token());

  // Without the authority the system's roots do not know the daemon's certificate.
  ASSERT_FALSE(share(daemon.base_url("localhost"), "Untrusted").is_error());
  auto refused = wait_last_event("Untrusted");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::string(refused->at("reason").as_string()).starts_with("Could not open the USB tunnel: TLS error: "))
      << refused->at("reason");

  // The variable is read for each connection: no restart needed.
  ::setenv("SSL_CERT_FILE", (ca.dir / "ca.pem").c_str(), 1);
  ASSERT_FALSE(share(daemon.base_url("localhost"), "Trusted").is_error());
  std::shared_ptr<DaemonConnection> conn;
  while ((conn = daemon.wait_connection()) && conn->request.target != "/usb/sessions/Trusted/tunnel") {
  }
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->request.header("Host"), "localhost:" + std::to_string(daemon.port()));
  EXPECT_EQ(conn->request.header("Authorization"), "Bearer " + daemon_token());
  import_and_echo(*conn);
  conn->send_text(R"(["state","connected",null,"2-1"])");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (events_of("Trusted").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  call("usb_stop", {{"sessionId", "Trusted"}});
  auto last = wait_last_event("Trusted");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("state"), "disconnected");
  auto events = events_of("Trusted");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("localBusId"), "2-1");
}

}  // namespace
}  // namespace qel::usb::test
