// Shares started, watched and stopped through the real commands, against a WebSocket daemon on
// loopback that imports the emulated device.

#include "usb_mod/share_fixture.hpp"

namespace qel::usb::test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Follows one share from the command to its last event. The steps build on each other: the device
// must be shared for the refusal, and the messages must precede the ping, whose answer shows that
// the tunnel got past them.
TEST_F(ShareFixture, FullRoadRelaysStatesAnswersPingsAndStops) {
  TestDaemon daemon;
  set_token("addr", daemon_token());
  CaptureStderr();
  // The extra slash at the end of the base must not reach the request, whose target is checked
  // below.
  auto r = share(daemon.base_url() + "/", "Sess42");
  ASSERT_FALSE(r.is_error()) << r.error();
  EXPECT_EQ(r.reply.body, "null");

  auto conn = daemon.wait_connection();
  ASSERT_TRUE(conn);
  // Exactly the standard opening request and the bearer token.
  const auto& req = conn->request;
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/usb/sessions/Sess42/tunnel");
  std::vector<std::string> names;
  for (const auto& [k, v] : req.headers) names.push_back(k);
  // Sorting makes the comparison independent of the order sent, yet a missing, additional or
  // repeated header still fails it.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Connection", "Host", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade"}));
  EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(daemon.port()));
  EXPECT_EQ(req.header("Connection"), "Upgrade");
  EXPECT_EQ(req.header("Upgrade"), "websocket");
  EXPECT_EQ(req.header("Sec-WebSocket-Version"), "13");
  // The key is 16 random bytes in base64: 16 bytes fill six groups of four characters, 24 with
  // padding.
  EXPECT_EQ(req.header("Sec-WebSocket-Key")->size(), 24u);
  EXPECT_EQ(req.header("Authorization"), "Bearer " + daemon_token());

  // Running: listed, reported as shared, refused a second time.
  EXPECT_EQ(shares_text(), R"([{"sessionId":"Sess42","busId":"emulated-1","addressId":"addr"}])");
  ::setenv("QEL_USB_EMULATED", "1", 1);
  auto devices_json = call("usb_devices").json();
  const auto& devices = devices_json.as_array();
  ASSERT_FALSE(devices.empty());
  // Reading the last row relies on the emulated device being listed after the real ones, since the
  // machine running the test may have USB devices of its own.
  EXPECT_EQ(devices.back().at("busId"), "emulated-1");
  EXPECT_EQ(devices.back().at("shared"), true);
  // The session ID is new, so the refusal comes from the device being in use and not from the ID.
  EXPECT_EQ(share(daemon.base_url(), "Other1").error(), "This device is already shared.");

  import_and_echo(*conn);

  // State messages in both forms; everything else is dropped without a trace.
  conn->send_text(R"({"t":"state","state":"connected","localBusId":"3-1"})");
  // Three messages that must not become events: one of another kind, one with text after the JSON,
  // and one that names state twice.
  conn->send_text(R"({"t":"log","state":"ignored"})");
  conn->send_text(R"({"t":"state","state":"ignored"} trailing)");
  conn->send_text(R"({"t":"state","state":"a","state":"b"})");
  conn->send_text("  [\"state\",\"disconnecting\",\"host asked\",null]\n");
  conn->ping("are you there");
  auto pong = conn->next();
  ASSERT_TRUE(pong);
  // The pong is the very next frame, so none of the messages before the ping drew an answer from
  // the share.
  EXPECT_EQ(pong->kind, Frame::Kind::pong);
  EXPECT_EQ(pong->data, "are you there");
  // The share still serves transfers after all of that.
  conn->send_binary(submit(50, 1, 0, 8, {}, {0x80, 0, 0, 0, 0, 0, 2, 0}));
  auto status = parse_ret(conn->next_binary());
  ASSERT_TRUE(status);
  // The reply is matched to its request by sequence number, 50 here.
  EXPECT_EQ(status->seqnum, 50u);
  EXPECT_EQ(status->data, (Bytes{0, 0}));

  auto relayed = events_of("Sess42");
  // Five texts were sent and two count. The events are read without polling, so this relies on the
  // relay having run by the time the transfer was answered.
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(json::serialize(relayed[0]), R"({"sessionId":"Sess42","state":"connected","reason":null,"localBusId":"3-1"})");
  EXPECT_EQ(json::serialize(relayed[1]),
            R"({"sessionId":"Sess42","state":"disconnecting","reason":"host asked","localBusId":null})");

  auto stop = call("usb_stop", {{"sessionId", "Sess42"}});
  EXPECT_EQ(stop.reply.body, "null");
  auto close = conn->next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, Frame::Kind::close);
  // The fixture reports 0 when the frame holds no status code.
  EXPECT_EQ(close->close_code, 0);  // a Close frame without payload
  auto last = wait_last_event("Sess42");
  ASSERT_TRUE(last);
  EXPECT_EQ(json::serialize(*last), R"({"sessionId":"Sess42","state":"disconnected","reason":null,"localBusId":null})");
  // The two relayed states plus the final one: the daemon's own "disconnecting" does not stand in
  // for the end of the share.
  EXPECT_EQ(events_of("Sess42").size(), 3u);
  EXPECT_EQ(shares_text(), "[]");
  // A share that ends by request is not an error and leaves nothing on stderr.
  EXPECT_EQ(GetCapturedStderr(), "");
  // Stopping a session that is already gone succeeds too, so a caller need not know whether the
  // share has ended.
  EXPECT_EQ(call("usb_stop", {{"sessionId", "Sess42"}}).reply.body, "null");
  auto after = call("usb_devices").json();
  EXPECT_FALSE(after.as_array().back().at("shared").as_bool());
}

// Holds a share in the middle of its closing, between the stop and the daemon's answer, to show
// that the device is not given out again too early.
TEST_F(ShareFixture, StoppingShareStillHoldsItsDevice) {
  TestDaemon daemon;
  set_token("addr", daemon_token());
  ASSERT_FALSE(share(daemon.base_url(), "S1").is_error());
  auto conn = daemon.wait_connection();
  ASSERT_TRUE(conn);
  import_and_echo(*conn);

  // The daemon does not read, so the Close frame goes unanswered for now. The pause takes hold
  // after one more frame, this reply.
  conn->pause_reading();
  conn->send_binary(submit(4, 1, 0, 8, {}, {0x80, 0, 0, 0, 0, 0, 2, 0}));
  ASSERT_TRUE(parse_ret(conn->next_binary()));
  EXPECT_EQ(call("usb_stop", {{"sessionId", "S1"}}).reply.body, "null");
  // A second stop during closing is accepted and changes nothing.
  EXPECT_EQ(call("usb_stop", {{"sessionId", "S1"}}).reply.body, "null");
  // The entry outlasts the stop, and it is what makes the next attempt on the same device fail.
  EXPECT_EQ(shares_text(), R"([{"sessionId":"S1","busId":"emulated-1","addressId":"addr"}])");
  EXPECT_EQ(share(daemon.base_url(), "S2").error(), "This device is already shared.");
  // Once the daemon reads again it can answer the Close, which lets the share finish and give its
  // entry up.
  conn->resume_reading();

  auto last = wait_last_event("S1");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("state"), "disconnected");
  auto close = conn->next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, Frame::Kind::close);
  EXPECT_EQ(shares_text(), "[]");
  // The device is free again.
  EXPECT_FALSE(share(daemon.base_url(), "S3").is_error());
  EXPECT_EQ(call("usb_stop", {{"sessionId", "S3"}}).reply.body, "null");
  EXPECT_TRUE(wait_last_event("S3"));
}

// In these cases the command itself succeeds and the failure arrives later, as the one and only
// event of the session. The same reason goes to stderr with the session ID in front.
TEST_F(ShareFixture, OpeningFailuresEndTheShareAsFailed) {
  struct Case {
    std::string name;
    std::string token;
    // A function and not a string, so that the address is worked out when its row runs. The closed
    // port is thus picked right before use, which leaves little time for another program to take
    // it.
    std::function<std::string()> base;  // the daemon's base URL
    std::string reason_prefix;
    bool exact;
  };
  // Expects a token that no row sends, so a request that gets through to it is answered with 401.
  auto refused_daemon = std::make_shared<TestDaemon>(DaemonOptions{.token = "the-right-one"});
  const std::vector<Case> cases = {
      {"unreachable", "tok", [] { return "http://127.0.0.1:" + std::to_string(closed_port()); },
       "Could not open the USB tunnel: IO error: Connection refused (os error 111)", true},
      {"unauthorized", "wrong-token", [&] { return refused_daemon->base_url(); },
       "Could not open the USB tunnel: HTTP error: 401 Unauthorized", true},
      {"line feed in token", "tok\nX-Evil: 1", [&] { return refused_daemon->base_url(); },
       "failed to parse header value", true},
      {"no host", "tok", [] { return std::string("http://:8080"); }, "URL error: No host name in the URL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_token("addr", c.token);
    // The row's index makes the ID, F0 to F3, which keeps the events of one row out of the next
    // row's count. The loop must bind c by reference: the address of a copy would not lie inside
    // the vector.
    const std::string session = "F" + std::to_string(&c - cases.data());
    const auto connections_before = refused_daemon->connection_count();
    CaptureStderr();
    auto r = share(c.base(), session);
    ASSERT_FALSE(r.is_error()) << r.error();
    auto last = wait_last_event(session);
    // The capture ends before the assertion on the event. GoogleTest allows one stderr capture at
    // a time, so leaving the test with it open would disturb the next one.
    std::string err = GetCapturedStderr();
    ASSERT_TRUE(last);
    // No event before the last one.
    EXPECT_EQ(events_of(session).size(), 1u);
    EXPECT_EQ(last->at("state"), "failed");
    std::string reason(last->at("reason").as_string());
    if (c.exact) {
      EXPECT_EQ(reason, c.reason_prefix);
    }
    EXPECT_EQ(last->at("localBusId"), nullptr);
    EXPECT_EQ(err, "usb " + session + ": " + reason + "\n");
    EXPECT_EQ(shares_text(), "[]");
    if (c.name == "line feed in token") {
      // The count was taken before the share began. Equal counts show that a token with a line
      // feed is turned down before a connection is made, so no part of it is sent.
      EXPECT_EQ(refused_daemon->connection_count(), connections_before);
    }
  }
}

// Here the command itself returns the error, unlike the opening failures, which are reported as
// events. Nothing may remain afterwards: no entry, no event and no connection to the daemon.
TEST_F(ShareFixture, RefusedRequestsStartNothing) {
  TestDaemon daemon;
  set_token("addr", daemon_token());
  struct Case {
    std::string address_id, base, session, bus, error;
  };
  const std::string base = daemon.base_url();
  // The rows also fix the order of the checks. Bus ID 9-9.9 gives the pairing error under an
  // unpaired address and the unplugged error under a paired one. The 251-letter address ID is
  // refused as an account name before any lookup result could matter.
  const std::vector<Case> cases = {
      {"unpaired", base, "S", "emulated-1", "This machine needs pairing again."},
      // The token is looked up before any device is opened: this bus id does not exist.
      {"unpaired", base, "S", "9-9.9", "This machine needs pairing again."},
      {std::string(251, 'a'), base, "S", "emulated-1", "invalid secret account"},
      {"addr", "HTTPS://127.0.0.1:1/", "S", "emulated-1", "Unexpected machine address HTTPS://127.0.0.1:1"},
      {"addr", "ws://127.0.0.1:1", "S", "emulated-1", "Unexpected machine address ws://127.0.0.1:1"},
      {"addr", base, "a-b", "emulated-1", "Unexpected session ID"},
      {"addr", base, "S", "9-9.9", "The device was unplugged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = share(c.base, c.session, c.bus, c.address_id);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(shares_text(), "[]");
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(daemon.connection_count(), 0u);

  // Arguments are read in order: the first missing or mistyped one is named.
  auto missing = call("usb_share", {{"baseUrl", 1}});
  ASSERT_TRUE(missing.is_error());
  EXPECT_NE(missing.error().find("addressId"), std::string::npos) << missing.error();
  auto mistyped = call("usb_share", {{"addressId", "a"}, {"baseUrl", 1}});
  EXPECT_NE(mistyped.error().find("baseUrl"), std::string::npos) << mistyped.error();
  EXPECT_TRUE(call("usb_stop").is_error());
}

TEST_F(ShareFixture, EmptySessionIdAndEmptyLists) {
  EXPECT_EQ(shares_text(), "[]");
  EXPECT_EQ(call("usb_stop", {{"sessionId", "nobody"}}).reply.body, "null");
  // The emulated row appears for the exact text "1", as an earlier test shows. None of these near
  // misses may switch it on, not even 01 or a 1 after a space.
  for (const char* value : {"true", "01", "", " 1"}) {
    ::setenv("QEL_USB_EMULATED", value, 1);
    auto rows = call("usb_devices").json();
    ASSERT_TRUE(rows.is_array());
    // Real devices on the machine may fill the list, so the test looks for the absence of one row
    // and not for an empty array.
    for (const auto& row : rows.as_array()) EXPECT_NE(row.at("busId"), "emulated-1") << value;
  }
  ::unsetenv("QEL_USB_EMULATED");
  auto unset_rows = call("usb_devices").json();
  for (const auto& row : unset_rows.as_array()) EXPECT_NE(row.at("busId"), "emulated-1");

  // An empty session id passes, and the tunnel address has two "/" in a row.
  TestDaemon daemon;
  set_token("addr", daemon_token());
  // The variable is unset at this point, yet the share starts: it governs the listing, not whether
  // the emulated device can be shared.
  ASSERT_FALSE(share(daemon.base_url(), "").is_error());
  auto conn = daemon.wait_connection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->request.target, "/usb/sessions//tunnel");
  call("usb_stop", {{"sessionId", ""}});
  EXPECT_TRUE(wait_last_event(""));
}

// A Close from the daemon is a normal end. The share reports disconnected, without a reason, just
// as after usb_stop.
TEST_F(ShareFixture, DaemonClosingFirstEndsDisconnected) {
  TestDaemon daemon;
  set_token("addr", daemon_token());
  ASSERT_FALSE(share(daemon.base_url(), "S").is_error());
  auto conn = daemon.wait_connection();
  ASSERT_TRUE(conn);
  import_and_echo(*conn);
  conn->send_text(R"({"t":"state","state":"connected","localBusId":"1-1"})");
  conn->close();
  auto last = wait_last_event("S");
  ASSERT_TRUE(last);
  // The last event never carries the daemon's bus id.
  EXPECT_EQ(json::serialize(*last), R"({"sessionId":"S","state":"disconnected","reason":null,"localBusId":null})");
  EXPECT_EQ(shares_text(), "[]");
}

TEST_F(ShareFixture, ProtocolErrorEndsTheShareWithAClose) {
  TestDaemon daemon;
  set_token("addr", daemon_token());
  CaptureStderr();
  ASSERT_FALSE(share(daemon.base_url(), "S").is_error());
  auto conn = daemon.wait_connection();
  ASSERT_TRUE(conn);
  // The version is in the first two bytes, high byte first, so 0x01 0x10 is read as 0x0110, the
  // number named in the reason below.
  conn->send_binary({0x01, 0x10, 0x80, 0x05, 0, 0, 0, 0});
  auto close = conn->next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, Frame::Kind::close);
  // The Close is as empty after an error as after a stop: the reason goes to the event and to
  // stderr, not to the daemon.
  EXPECT_EQ(close->close_code, 0);
  auto last = wait_last_event("S");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("state"), "failed");
  EXPECT_EQ(last->at("reason"), "USB/IP: version 0x0110");
  EXPECT_EQ(GetCapturedStderr(), "usb S: USB/IP: version 0x0110\n");
}

TEST_F(ShareFixture, StopWhileConnectingClosesOnceOpen) {
  // The daemon holds its upgrade answer back for 600 ms, which leaves time for the stop to arrive
  // while the tunnel is still opening.
  TestDaemon daemon({.upgrade_delay = std::chrono::milliseconds(600)});
  set_token("addr", daemon_token());
  ASSERT_FALSE(share(daemon.base_url(), "S").is_error());
  auto conn = daemon.wait_connection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(call("usb_stop", {{"sessionId", "S"}}).reply.body, "null");
  // The stop is remembered during the opening: once the WebSocket is up, its first frame is the
  // Close.
  auto close = conn->next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, Frame::Kind::close);
  EXPECT_EQ(close->close_code, 0);
  auto last = wait_last_event("S");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("state"), "disconnected");
  // A single event, so the late opening is not reported before the end.
  EXPECT_EQ(events_of("S").size(), 1u);
}

TEST_F(ShareFixture, StopFreesTheDeviceEvenWhenTheDaemonNeverAnswers) {
  TestDaemon daemon({.never_answer = true});
  set_token("addr", daemon_token());
  CaptureStderr();
  ASSERT_FALSE(share(daemon.base_url(), "S").is_error());
  // Waiting for the connection puts the stop in the middle of the opening, not ahead of it.
  ASSERT_TRUE(daemon.wait_connection());
  call("usb_stop", {{"sessionId", "S"}});
  auto last = wait_last_event("S");
  ASSERT_TRUE(last);
  // With no answer to wait for, no Close can be exchanged. The share still ends as disconnected
  // and not as a failed opening, because the stop was asked for, and its entry is gone.
  EXPECT_EQ(json::serialize(*last), R"({"sessionId":"S","state":"disconnected","reason":null,"localBusId":null})");
  EXPECT_EQ(shares_text(), "[]");
  EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
}  // namespace qel::usb::test
