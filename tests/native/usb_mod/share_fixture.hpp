/*
 * Starts an application for each test and drives its share commands by name with JSON arguments,
 * while a test daemon connection plays the importing side. A test stores a token, calls share, and
 * hands the daemon's connection to import_and_echo; the share's progress is read back from the
 * app's event list. SetUp must have run first, since commands and events go through app.
 */
#pragma once
// A running application with the real command table, a credential store of its own (the
// encrypted file: no session bus), and helpers to watch a share's events.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/test_app.hpp"
#include "usb_mod/test_daemon.hpp"
#include "usb_mod/usbip_peer.hpp"

namespace qel::usb::test {

namespace json = boost::json;

class ShareFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app comes first because its root supplies both paths. The variables are set before
    // setup() so that they are in place for whatever it starts; they apply to the whole process.
    app = std::make_shared<qel::test::TestApp>();
    ::setenv("QEL_CREDENTIALS_DIR", (app->root() / "credentials").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (app->root() / "no-bus-here").string()).c_str(), 1);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    app->setup();
  }

  static std::string daemon_token() { return DaemonOptions{}.token; }

  qel::test::CallResult call(const std::string& name, const json::object& args = {}) {
    return qel::test::call(app, name, json::serialize(args));
  }

  // The account is the address id plus ".token", so "addr", the default in share(), gives
  // "addr.token". A failed ASSERT returns only from this helper, and the calling test goes on.
  void set_token(const std::string& address_id, const std::string& token) {
    auto r = call("secret_set", {{"account", address_id + ".token"}, {"value", token}});
    ASSERT_FALSE(r.is_error()) << r.error();
  }

  qel::test::CallResult share(const std::string& base_url, const std::string& session_id,
                              const std::string& bus_id = "emulated-1", const std::string& address_id = "addr") {
    return call("usb_share", {{"addressId", address_id}, {"baseUrl", base_url}, {"sessionId", session_id},
                              {"busId", bus_id}});
  }

  std::vector<json::value> events_of(const std::string& session_id) const {
    std::vector<json::value> out;
    for (const auto& e : app->events()) {
      // Checked before the session filter, so an event with another name fails the test whichever
      // session it belongs to.
      EXPECT_EQ(e.name, "usb-share");
      if (e.payload.at("sessionId") == session_id.c_str()) out.push_back(e.payload);
    }
    return out;
  }

  // Waits for the share's last event ("disconnected" or "failed") and answers it.
  std::optional<json::value> wait_last_event(const std::string& session_id,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // The clock is tested before the events, so a zero timeout answers nothing even if the last
    // event is already there.
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& e : events_of(session_id)) {
        const auto& state = e.at("state");
        if (state == "disconnected" || state == "failed") return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  std::string shares_text() { return json::serialize(call("usb_shares").json()); }

  // Imports the emulated device and checks a control transfer and the bulk loopback.
  void import_and_echo(DaemonConnection& conn, std::uint32_t first_seqnum = 1) {
    conn.send_binary(devlist_request());
    auto devlist = conn.next_binary();
    ASSERT_TRUE(devlist);
    // The last four bytes are the device count: zero, although the import below succeeds.
    EXPECT_EQ(*devlist, (Bytes{0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The import request split over two frames: the exporter reads one byte stream.
    Bytes import = import_request("emulated-1");
    // Eleven bytes are the 8-byte header plus "emu", so the cut falls inside the bus id.
    conn.send_binary(Bytes(import.begin(), import.begin() + 11));
    conn.send_binary(Bytes(import.begin() + 11, import.end()));
    auto reply = conn.next_binary();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 320u);
    EXPECT_EQ(get32(*reply, 4), 0u);
    // The bus id follows the 8-byte header and a 256-byte path field.
    EXPECT_EQ(std::string(reply->begin() + 8 + 256, reply->begin() + 8 + 256 + 10), "emulated-1");

    // Three numbers are used up: starting at 1 takes 1, 2 and 3, so later requests on this
    // connection continue from 4.
    std::uint32_t seq = first_seqnum;
    conn.send_binary(submit(seq, 1, 0, 64, {}, {0x80, 6, 0, 1, 0, 0, 18, 0}));
    auto descriptor = parse_ret(conn.next_binary());
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->seqnum, seq);
    EXPECT_EQ(descriptor->status, 0);
    ASSERT_EQ(descriptor->data.size(), 18u);
    EXPECT_EQ(descriptor->data[0], 0x12);
    EXPECT_EQ(descriptor->data[8], 0x09);  // idVendor 0x1209, little-endian
    EXPECT_EQ(descriptor->data[9], 0x12);

    Bytes payload = pattern(3000, 5);
    conn.send_binary(submit(++seq, 0, 1, 3000, payload));
    auto written = parse_ret(conn.next_binary());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, 0);
    EXPECT_EQ(written->actual_length, 3000u);
    conn.send_binary(submit(++seq, 1, 1, 3000));
    auto read = parse_ret(conn.next_binary());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->seqnum, seq);
    EXPECT_EQ(read->status, 0);
    EXPECT_EQ(read->data, payload);
  }

  std::shared_ptr<qel::test::TestApp> app;
};

// A daemon port with nobody listening.
inline std::uint16_t closed_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 let the system choose, so the number must be read while the acceptor is still open.
  auto port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace qel::usb::test
