// The pure pieces of sharing: tunnel addresses, state messages, event and row records, the
// registry's rules and the device rows.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>

#include "usb/mod/device_list.hpp"
#include "usb/mod/shares.hpp"
#include "usb/mod/state_message.hpp"
#include "usb/mod/tunnel_url.hpp"
#include "usb/mod/usb_share_event.hpp"
#include "usb/mod/ws_address.hpp"

namespace qel::usb {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

TEST(TunnelUrl, Cases) {
  struct Case {
    std::string base, session, expected;  // "!" + error text
  };
  const std::vector<Case> cases = {
      {"https://pc.example:7443/", "abc123", "wss://pc.example:7443/usb/sessions/abc123/tunnel"},
      {"https://pc.example///", "S1", "wss://pc.example/usb/sessions/S1/tunnel"},
      {"http://10.0.0.5:7420", "x", "ws://10.0.0.5:7420/usb/sessions/x/tunnel"},
      {"http://host/api/v1/", "x", "ws://host/api/v1/usb/sessions/x/tunnel"},
      {"http://host", "", "ws://host/usb/sessions//tunnel"},
      {"HTTPS://pc.example/", "abc", "!Unexpected machine address HTTPS://pc.example"},
      {"Http://pc.example", "abc", "!Unexpected machine address Http://pc.example"},
      {"ftp://pc.example//", "abc", "!Unexpected machine address ftp://pc.example"},
      {"", "abc", "!Unexpected machine address "},
      {"https://pc.example", "a-b", "!Unexpected session ID"},
      {"https://pc.example", "a/b", "!Unexpected session ID"},
      {"https://pc.example", "caf\xC3\xA9", "!Unexpected session ID"},
      // The address comes first: a bad base with a bad session id names the base.
      {"wss://pc.example", "a-b", "!Unexpected machine address wss://pc.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.session);
    auto r = tunnel_url(c.base, c.session);
    // The result is asserted before it is read, because error() may be called just on a failed
    // result and * needs a value. A failed ASSERT leaves the whole test, so the rows after it do
    // not run.
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST(WsAddress, PartsAndFailures) {
  auto a = parse_ws_address("wss://user:pw@pc.example:7443/base/usb/sessions/x/tunnel");
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->tls);
  EXPECT_EQ(a->host, "pc.example");
  // The Host header keeps the port as the URL wrote it but drops user:pw@, while host is the bare
  // name without either.
  EXPECT_EQ(a->host_header, "pc.example:7443");
  EXPECT_EQ(a->port, 7443);
  EXPECT_EQ(a->target, "/base/usb/sessions/x/tunnel");

  auto b = parse_ws_address("ws://[::1]/t");
  ASSERT_TRUE(b) << b.error();
  // An IPv6 literal loses its brackets in host and keeps them in the header text. With no port in
  // the URL, ws falls back to 80 and the header names no port.
  EXPECT_EQ(b->host, "::1");
  EXPECT_EQ(b->host_header, "[::1]");
  EXPECT_EQ(b->port, 80);
  EXPECT_EQ(parse_ws_address("wss://h/t")->port, 443);

  struct Case {
    std::string url, error;
  };
  const std::vector<Case> failures = {
      {"ws:///usb/sessions/x/tunnel", "URL error: No host name in the URL"},
      {"ws://user@/t", "URL error: No host name in the URL"},
      {"ws://bad host/t", "HTTP format error: invalid uri character"},
      {"ws://host:99999/t", "HTTP format error: invalid port"},
      {"ws://host:12ab/t", "HTTP format error: invalid port"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.url);
    auto r = parse_ws_address(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(WsAddress, HeaderValueCheck) {
  // Tab and bytes above 0x7f are allowed in a header value; the other control characters tried
  // below, and DEL (0x7f), are not. Line breaks matter most, as they would let a token add header
  // lines of its own.
  EXPECT_TRUE(valid_header_value("Bearer abc\tdef \xC3\xA9~"));
  // The row with a NUL gives its length, 10, by hand. Built from the plain literal, the string
  // would end at the NUL as "Bearer a", which holds nothing forbidden, and the check would test
  // the wrong thing.
  for (std::string bad : {std::string("Bearer a\nb"), std::string("Bearer a\rb"), std::string("Bearer a\x7f"),
                          std::string("Bearer a\0b", 10), std::string("Bearer \x1f")}) {
    EXPECT_FALSE(valid_header_value(bad)) << bad;
  }
}

TEST(StateMessage, ValidForms) {
  struct Case {
    std::string text;
    std::string t, state;
    std::optional<std::string> reason, bus;
  };
  // The object form takes its keys in any order and skips unknown ones, even when they repeat or
  // nest a "t" of their own. The array form goes by position: t, state, reason, localBusId. A null
  // and an absent field both come out as nullopt. The parser hands back a t other than "state", as
  // in the "hello" row, so telling message kinds apart is left to the caller.
  const std::vector<Case> cases = {
      {R"({"t":"state","state":"connected","localBusId":"3-1"})", "state", "connected", std::nullopt, "3-1"},
      {R"({"t":"state","state":"failed","reason":"no driver","localBusId":null})", "state", "failed", "no driver",
       std::nullopt},
      {" \t\r\n{\"state\":\"x\",\"extra\":{\"t\":1,\"t\":2},\"t\":\"state\",\"more\":[1,2]} \n\t\r",
       "state", "x", std::nullopt, std::nullopt},
      {R"(["state","disconnecting","bye",null])", "state", "disconnecting", "bye", std::nullopt},
      {R"(["hello","s",null,"1-2"])", "hello", "s", std::nullopt, "1-2"},
      {R"({"t":"state","state":"connected","extra":1,"extra":2})", "state", "connected", std::nullopt, std::nullopt},
      {R"({"t":"st\u0061te","state":"caf\u00e9"})", "state", "caf\xC3\xA9", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_state_message(c.text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->t, c.t);
    EXPECT_EQ(m->state, c.state);
    EXPECT_EQ(m->reason, c.reason);
    EXPECT_EQ(m->localBusId, c.bus);
  }
}

TEST(StateMessage, InvalidForms) {
  // A repeated known key is refused even if both values agree or are null, unlike the repeated
  // "extra" among the valid forms. The array must have exactly four items: three and five both
  // fail. Whitespace may follow the message, but further text, a second value or a comment may
  // not.
  const std::vector<std::string> cases = {
      R"({"t":"state","state":"connected"} x)",
      R"({"t":"state","state":"connected"}{})",
      R"({"t":"state","state":"a","state":"b"})",
      R"({"t":"state","t":"state","state":"a"})",
      R"({"t":"state","state":"a","reason":null,"reason":null})",
      R"({"t":"state"})",
      R"({"state":"a"})",
      R"({"t":1,"state":"a"})",
      R"({"t":"state","state":true})",
      R"({"t":"state","state":"a","reason":5})",
      R"({"t":"state","state":"a","localBusId":["1-1"]})",
      R"(["state","a",null])",
      R"(["state","a",null,null,null])",
      R"([1,"a",null,null])",
      R"("state")",
      R"(null)",
      R"({"t":"state","state":"a",})",
      "",
      "   ",
      R"({"t":"state","state":"a"}/**/)",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_state_message(text)) << text;
  }
}

// Readers of these records can count on fixed keys: an empty optional is written as null, not left
// out. Comparing the serialized text also pins the key order, which a comparison of JSON objects
// would not.
TEST(UsbShareEvent, AlwaysFourKeysInOrder) {
  EXPECT_EQ(json::serialize(UsbShareEvent{"s1", "failed", "why", std::nullopt}.to_json()),
            R"({"sessionId":"s1","state":"failed","reason":"why","localBusId":null})");
  EXPECT_EQ(json::serialize(UsbShareEvent{"s1", "connected", std::nullopt, "3-1"}.to_json()),
            R"({"sessionId":"s1","state":"connected","reason":null,"localBusId":"3-1"})");
  EXPECT_EQ(json::serialize(ShareInfo{"s", "1-2", "addr"}.to_json()), R"({"sessionId":"s","busId":"1-2","addressId":"addr"})");
}

TEST(Shares, StopFiresOnceAndKeepsTheEntry) {
  Shares shares;
  // The sender moves into the registry entry and the signal stays with the test, in the place of a
  // running share.
  auto [sender, signal] = make_stop_signal();
  shares.insert("s", ShareEntry{std::move(sender), "1-1", "a", shares.next_share()});
  EXPECT_FALSE(signal->fired());
  shares.stop("s");
  EXPECT_TRUE(signal->fired());
  shares.stop("s");
  shares.stop("unknown");
  // Stopping only asks the share to end. The entry stays until remove, so the device still counts
  // as in use and cannot be shared twice while the old share winds down.
  EXPECT_TRUE(shares.uses_bus_id("1-1"));
  ASSERT_EQ(shares.list().size(), 1u);
  EXPECT_EQ(shares.list()[0].sessionId, "s");
}

// Two shares use one session ID in turn, so the ID alone cannot tell whose entry is stored. The
// number from next_share does: remove acts when the number matches the stored entry and otherwise
// returns false.
TEST(Shares, ReplacingAnEntryStopsItsShareAndOnlyTheOwnerRemovesTheEntry) {
  Shares shares;
  auto first = make_stop_signal();
  auto second = make_stop_signal();
  const auto a = shares.next_share();
  const auto b = shares.next_share();
  EXPECT_NE(a, b);
  shares.insert("s", ShareEntry{std::move(first.sender), "1-1", "addr", a});
  // The second insert overwrites the entry, which fires the first signal and releases bus ID 1-1
  // at once.
  shares.insert("s", ShareEntry{std::move(second.sender), "1-2", "addr", b});
  EXPECT_TRUE(first.signal->fired());
  EXPECT_FALSE(second.signal->fired());
  EXPECT_FALSE(shares.uses_bus_id("1-1"));

  EXPECT_FALSE(shares.remove("s", a));  // the first share ending leaves the second alone
  EXPECT_FALSE(second.signal->fired());
  EXPECT_EQ(shares.bus_ids(), std::vector<std::string>{"1-2"});

  EXPECT_TRUE(shares.remove("s", b));  // dropping the entry stops its share
  EXPECT_TRUE(second.signal->fired());
  EXPECT_TRUE(shares.list().empty());
}

// A host that lists what the test gives it.
class ListedHost : public UsbHost {
 public:
  // Set by the test before each listing. list() returns a copy, so one host can serve several
  // calls and switch from success to failure in between.
  std::expected<std::vector<HostDeviceInfo>, std::string> result;
  std::expected<std::vector<HostDeviceInfo>, std::string> list() override { return result; }
  std::expected<std::unique_ptr<HostDevice>, std::string> open(const HostDeviceInfo&) override {
    ADD_FAILURE() << "listing must not open a device";
    return std::unexpected(std::string("no"));
  }
};

// Bus and ports together form the bus ID: bus "1" with ports {1, 4} is listed as 1-1.4. An empty
// port list is a root hub, and class 9 is the USB class for hubs.
HostDeviceInfo device(std::string bus, std::vector<std::uint8_t> ports, std::uint16_t vid, std::uint16_t pid,
                      std::uint8_t cls = 0) {
  HostDeviceInfo d;
  d.bus = std::move(bus);
  d.ports = std::move(ports);
  d.descriptor.idVendor = vid;
  d.descriptor.idProduct = pid;
  d.descriptor.bDeviceClass = cls;
  return d;
}

// Gives each test a scratch directory in place of the sysfs device tree, with one subdirectory per
// bus ID. The process ID in its name keeps parallel runs apart.
class DeviceRows : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qel-sysfs-" + std::to_string(::getpid()));
    // A run that crashed may have left files under a reused process ID, and they would show up as
    // device names here.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& dev, const std::string& file, const std::string& text) {
    fs::create_directories(root_ / dev);
    // Binary mode writes the bytes as given, so the test controls the line feeds and the invalid
    // byte exactly.
    std::ofstream(root_ / dev / file, std::ios::binary) << text;
  }
  fs::path root_;
};

TEST_F(DeviceRows, HubsLeftOutNamesFromSysfsAndEmulatedLast) {
  write("1-1.4", "manufacturer", "Acme\n");
  write("1-1.4", "product", "Widget Pro\n");
  write("1-1.4", "serial", "SN-9\n");
  // 0xFF can never occur in UTF-8. The row must still be valid JSON text, so the byte is expected
  // back as U+FFFD, the bytes EF BF BD.
  write("2-3", "product", "Bad \xFF byte\n");
  ListedHost host;
  host.result = std::vector<HostDeviceInfo>{
      device("1", {}, 0x1d6b, 0x0002, 9),        // root hub
      device("1", {1}, 0x05e3, 0x0610, 9),       // hub
      device("1", {1, 4}, 0xabcd, 0x1234),
      device("2", {3}, 0x1209, 0x0001),
      device("2", {5}, 0x00ab, 0x000c),          // no strings at all
  };
  // The set holds the bus IDs that are shared now, which marks 2-5 and the emulated row. The last
  // argument asks for the emulated row.
  auto rows = list_usb_devices(host, root_, {"2-5", "emulated-1"}, true);
  ASSERT_TRUE(rows) << rows.error();
  // IDs are written in decimal: 0xabcd is 43981 and 0x1209 is 4617. A device without a product
  // string is named from its IDs as four hex digits each, 00ab:000c. The last piece uses the
  // delimiter j because its text contains a parenthesis followed by a quote, which would end a
  // plain raw string.
  EXPECT_EQ(json::serialize(*rows),
            R"([{"busId":"1-1.4","name":"Widget Pro","manufacturer":"Acme","vendorId":43981,"productId":4660,)"
            R"("serialNumber":"SN-9","unavailable":null,"shared":false},)"
            R"({"busId":"2-3","name":"Bad )" "\xEF\xBF\xBD" R"( byte","manufacturer":null,"vendorId":4617,"productId":1,)"
            R"("serialNumber":null,"unavailable":null,"shared":false},)"
            R"({"busId":"2-5","name":"USB device 00ab:000c","manufacturer":null,"vendorId":171,"productId":12,)"
            R"("serialNumber":null,"unavailable":null,"shared":true},)"
            R"j({"busId":"emulated-1","name":"Qel USB/IP loopback (emulated)","manufacturer":"Qel","vendorId":4617,)j"
            R"("productId":1,"serialNumber":"0001","unavailable":null,"shared":true}])");
}

TEST_F(DeviceRows, NothingAttachedAndListingFailure) {
  ListedHost host;
  host.result = std::vector<HostDeviceInfo>{};
  EXPECT_EQ(json::serialize(*list_usb_devices(host, root_, {}, false)), "[]");
  auto only_emulated = list_usb_devices(host, root_, {}, true);
  ASSERT_EQ(only_emulated->size(), 1u);
  EXPECT_EQ(only_emulated->at(0).at("shared"), false);

  // A failed listing fails the whole call, even though the emulated row was asked for and could
  // have been given.
  host.result = std::unexpected(std::string("Access denied (insufficient permissions)"));
  auto failed = list_usb_devices(host, root_, {}, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not list USB devices: Access denied (insufficient permissions)");
}

}  // namespace
}  // namespace qel::usb
