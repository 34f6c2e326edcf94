// RealUsbDevice's rules, driven through a scripted host layer.

#include <gtest/gtest.h>

#include <thread>

#include "usb/backend/real_device.hpp"
#include "fake_host.hpp"

namespace qel::usb {
namespace {

using test::FakeHost;

// The middle number of an endpoint is its transfer type: 1 isochronous, 2 bulk, 3 interrupt.
// Interface 1 has 0x84 in both settings but 0x85 only in setting 1, which the interface-switching
// tests rely on; 0x83 is there to be refused.
HostConfiguration standard_config(std::uint8_t value = 1) {
  HostConfiguration c;
  c.value = value;
  c.interfaces.push_back({0, {{0, {{0x81, 2, 512}, {0x02, 2, 512}, {0x83, 1, 1024}}}}});
  c.interfaces.push_back({1, {{0, {{0x84, 3, 64}}}, {1, {{0x84, 3, 64}, {0x85, 2, 512}}}}});
  return c;
}

// Members are destroyed in reverse order, so the device goes before the state and host it was
// opened through.
struct Opened {
  FakeHost host;
  std::shared_ptr<test::FakeDeviceState> state;
  std::shared_ptr<UsbDevice> device;
};

std::unique_ptr<Opened> open_standard() {
  auto o = std::make_unique<Opened>();
  o->state = o->host.add("3", {1, 4, 2});
  // The second configuration gives the SET_CONFIGURATION test a value that exists but isn't
  // active; the fake reports 1 as active.
  o->state->configs = {standard_config(1), standard_config(2)};
  auto opened = open_real_device(o->host, "3-1.4.2");
  // An ASSERT macro needs a function returning void, so this one only reports the failure and
  // device stays null.
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
  if (opened) o->device = *opened;
  return o;
}

// `length` is the transfer length of the request and is separate from wLength, which sits in setup
// bytes 6 and 7, low byte first. The tests make the two differ to see which one is used. The
// cancel flag is fresh and is never set.
TransferResult control(UsbDevice& d, SetupPacket setup, std::uint32_t length, std::vector<std::uint8_t> data = {}) {
  return d.control_transfer(setup, data, length, make_cancel_flag());
}

TEST(UsbBusId, JoinsBusAndPortChainAndCutsAt31Bytes) {
  // The limit is met exactly in the fourth case: 3 bytes of bus, a dash, then seven 3-digit ports
  // with six dots, 3 + 1 + 27 = 31. In the fifth, 28 + 3 bytes reach the limit, so ".34" is lost.
  struct Case {
    std::string bus;
    std::vector<std::uint8_t> ports;
    std::string want;
  } cases[] = {
      {"1", {1, 4, 2}, "1-1.4.2"},
      {"12", {3}, "12-3"},
      {"2", {}, "2-"},
      {"255", {255, 255, 255, 255, 255, 255, 255}, "255-255.255.255.255.255.255.255"},  // 31 bytes exactly
      {"1234567890123456789012345678", {12, 34}, "1234567890123456789012345678-12"},
      {"12345678901234567890123456789", {12, 34}, "12345678901234567890123456789-1"},  // cut
  };
  for (const auto& c : cases) {
    HostDeviceInfo info;
    info.bus = c.bus;
    info.ports = c.ports;
    auto id = usb_bus_id(info);
    EXPECT_LE(id.size(), 31u);
    EXPECT_EQ(id, c.want.size() > 31 ? c.want.substr(0, 31) : c.want) << c.bus;
  }
  // A cut never splits a character: 30 ASCII bytes then a two-byte character keeps the 30.
  HostDeviceInfo info;
  info.bus = std::string(29, 'b');
  info.ports = {};
  // That makes 29 + 1 + 2 = 32 bytes, so the limit falls between the two bytes of the last
  // character and both must go.
  info.bus += "-\xC3\xA9";
  EXPECT_EQ(usb_bus_id(info), std::string(29, 'b') + "-");
}

TEST(OpenRealDevice, ResolvesTheFirstOfTwoDevicesWhoseCutBusIdsAgree) {
  FakeHost host;
  // 29 bytes of bus, the dash and the first port digit fill the 31 bytes, so the second port, the
  // only difference between the devices, is cut off.
  std::string long_bus(29, '7');
  auto first = host.add(long_bus, {1, 1});
  auto second = host.add(long_bus, {1, 2});
  first->configs = second->configs = {standard_config()};
  auto id = usb_bus_id(host.devices[0]);
  ASSERT_EQ(id, long_bus + "-1");
  ASSERT_EQ(usb_bus_id(host.devices[1]), id);
  ASSERT_TRUE(open_real_device(host, id).has_value());
  // One open, of the entry that comes first in the list.
  EXPECT_EQ(host.opened, std::vector<std::size_t>{0});
}

// A listing failure is passed on word for word, while an open failure gets a prefix. A bus id that
// no listed device has, here 1-1 when only 1-2 exists, reads as unplugged.
TEST(OpenRealDevice, FailsWithTheExactTexts) {
  {
    FakeHost host;
    host.list_error = "Access denied (insufficient permissions)";
    EXPECT_EQ(open_real_device(host, "1-1").error(), "Access denied (insufficient permissions)");
  }
  {
    FakeHost host;
    host.add("1", {2});
    EXPECT_EQ(open_real_device(host, "1-1").error(), "The device was unplugged.");
  }
  {
    FakeHost host;
    host.add("1", {1});
    host.open_error = "Entity not found";
    EXPECT_EQ(open_real_device(host, "1-1").error(), "Could not open the device: Entity not found");
  }
  {
    FakeHost host;
    auto s = host.add("1", {1});
    s->configs = {standard_config(1)};
    s->active = 0;  // unconfigured
    EXPECT_EQ(open_real_device(host, "1-1").error(), "The device has no active configuration: 0");
    // The active configuration is read after the device was opened, so this failure has to close
    // it again.
    EXPECT_TRUE(s->closed);
  }
}

TEST(OpenRealDevice, AClaimFailureReleasesTheInterfacesClaimedSoFar) {
  FakeHost host;
  auto s = host.add("1", {1});
  s->configs = {standard_config()};
  // Interface 0 is claimed before 1 fails. The release list must then be just 0, since interface 1
  // was never held.
  s->claim_errors[1] = "Resource busy";
  auto r = open_real_device(host, "1-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Interface 1 is in use by this computer's driver (Resource busy). Devices that macOS drives itself, such "
            "as drives, keyboards and many serial adapters, can't be shared from a Mac yet.");
  EXPECT_TRUE(s->claimed.empty());
  EXPECT_EQ(s->released, std::vector<std::uint8_t>{0});
  EXPECT_TRUE(s->closed);
}

TEST(OpenRealDevice, BuildsTheRecordAndReleasesEverythingAtTheEnd) {
  auto o = open_standard();
  ASSERT_TRUE(o->device);
  auto r = o->device->describe();
  EXPECT_EQ(r.path, "/qel/3-1.4.2");
  EXPECT_EQ(r.busid, "3-1.4.2");
  // The bus is named "3", yet busnum is 1: the number isn't taken from the name. devnum is the
  // address that FakeHost::add assigns.
  EXPECT_EQ(r.busnum, 1u);
  EXPECT_EQ(r.devnum, 7u);
  // 3 stands for high speed. The opened device says high and the listing says full, so the opened
  // device's answer wins.
  EXPECT_EQ(r.speed, 3u);
  EXPECT_EQ(r.idVendor, 0x1234);
  EXPECT_EQ(r.idProduct, 0x5678);
  EXPECT_EQ(r.bcdDevice, 0x0102);
  EXPECT_EQ(r.bDeviceClass, 0xEF);
  EXPECT_EQ(r.bDeviceSubClass, 0x02);
  EXPECT_EQ(r.bDeviceProtocol, 0x01);
  EXPECT_EQ(r.bConfigurationValue, 1);
  // Stays 1 although the state lists two configurations, so it isn't a count of that list.
  EXPECT_EQ(r.bNumConfigurations, 1);
  EXPECT_EQ(r.bNumInterfaces, 2);
  EXPECT_EQ(o->state->claimed, (std::set<std::uint8_t>{0, 1}));
  // Drops the test's reference, which ends the device. The fake's state is shared and can still be
  // inspected.
  o->device.reset();
  EXPECT_TRUE(o->state->claimed.empty());
  EXPECT_TRUE(o->state->closed);
}

TEST(OpenRealDevice, MapsSpeeds) {
  // The listed speed counts only when the opened device reports unknown, so opened low with listed
  // high gives 1. When both are unknown the answer is 3, high speed. super_plus shares the value 5
  // with super.
  struct Case {
    HostSpeed opened, listed;
    std::uint32_t want;
  } cases[] = {
      {HostSpeed::low, HostSpeed::high, 1},          {HostSpeed::full, HostSpeed::unknown, 2},
      {HostSpeed::high, HostSpeed::low, 3},          {HostSpeed::super, HostSpeed::unknown, 5},
      {HostSpeed::super_plus, HostSpeed::unknown, 5}, {HostSpeed::unknown, HostSpeed::full, 2},
      {HostSpeed::unknown, HostSpeed::unknown, 3},
  };
  for (const auto& c : cases) {
    FakeHost host;
    auto s = host.add("1", {1});
    host.devices[0].speed = c.listed;
    s->speed = c.opened;
    s->configs = {standard_config()};
    auto d = open_real_device(host, "1-1");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ((*d)->describe().speed, c.want);
  }
}

TEST(RealControlTransfer, GetDescriptorReadsTheSmallerOfWLengthAndTransferLength) {
  auto o = open_standard();
  // The setup bytes are GET_DESCRIPTOR with wValue 0x0100, the device descriptor, and wLength 18.
  // Here wLength is the smaller (18 against 64); in the next call the transfer length is (9
  // against 255).
  auto a = control(*o->device, {0x80, 6, 0, 1, 0, 0, 18, 0}, 64);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data.size(), 18u);
  EXPECT_EQ(a.actual_length, 18u);
  auto b = control(*o->device, {0x80, 6, 0, 2, 0, 0, 255, 0}, 9);
  EXPECT_EQ(b.data.size(), 9u);
  ASSERT_EQ(o->state->control_calls.size(), 2u);
  EXPECT_EQ(o->state->control_calls[0].length, 18);
  EXPECT_EQ(o->state->control_calls[1].length, 9);
  EXPECT_EQ(o->state->control_calls[1].timeout, std::chrono::milliseconds(5000));
}

TEST(RealControlTransfer, OutSendsTheDataAndRewritesWLength) {
  auto o = open_standard();
  // wLength says 64 but three bytes are supplied, so the request must go out with length 3.
  // Otherwise the device would be told to expect data that never comes. The recipient is an
  // interface, and wIndex 1 names it.
  auto r = control(*o->device, {0x21, 0x09, 0, 2, 1, 0, 64, 0}, 3, {1, 2, 3});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(r.actual_length, 3u);
  ASSERT_EQ(o->state->control_calls.size(), 1u);
  const auto& c = o->state->control_calls[0];
  EXPECT_EQ(c.length, 3);
  EXPECT_EQ(c.data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(c.interface, 1);
}

TEST(RealControlTransfer, ChoosesTheInterfaceAndNormalisesTypeAndRecipient) {
  auto o = open_standard();
  // Bits 5 and 6 of request_type hold the type and the low five bits the recipient. 0xE0 has the
  // reserved type 3, which becomes 2 (vendor) and gives 0xC0. 0xC7 has recipient 7, which becomes
  // 3 (other) and gives 0xC3. Bit 7, the direction, is kept.
  struct Case {
    std::uint8_t request_type;
    std::uint16_t index;
    int want_interface;  // -1: refused with -32
    std::uint8_t want_type;
  } cases[] = {
      {0xC1, 1, 1, 0xC1},   // vendor, interface 1
      {0xC1, 5, -1, 0},     // interface 5 not claimed
      {0xA2, 0x84, 1, 0xA2},  // class, endpoint 0x84 lives on interface 1
      {0xA2, 0x81, 0, 0xA2},
      {0xA2, 0x85, -1, 0},  // 0x85 only in an alternate setting not selected
      {0xC0, 0, 0, 0xC0},   // device: lowest claimed interface
      {0xE0, 0, 0, 0xC0},   // reserved type goes out as vendor
      {0xC7, 0, 0, 0xC3},   // reserved recipient goes out as other
  };
  for (const auto& c : cases) {
    o->state->control_calls.clear();
    // Values are little-endian, so 0x34, 0x12 is 0x1234. The high index byte can be 0 because
    // every index in the table fits in one byte.
    auto r = control(*o->device, {c.request_type, 0x42, 0x34, 0x12, static_cast<std::uint8_t>(c.index), 0, 4, 0}, 4);
    if (c.want_interface < 0) {
      EXPECT_EQ(r.status, -32);
      // A refused request must not reach the host layer at all.
      EXPECT_TRUE(o->state->control_calls.empty());
      continue;
    }
    ASSERT_EQ(o->state->control_calls.size(), 1u) << int(c.request_type);
    EXPECT_EQ(o->state->control_calls[0].interface, c.want_interface);
    EXPECT_EQ(o->state->control_calls[0].request_type, c.want_type);
    EXPECT_EQ(o->state->control_calls[0].request, 0x42);
    EXPECT_EQ(o->state->control_calls[0].value, 0x1234);
  }
}

TEST(RealControlTransfer, FailuresMapToStatusesAndATimeoutIsACancel) {
  auto o = open_standard();
  // The statuses are negated Linux errno values, as USB/IP carries them: 104 ECONNRESET, 32 EPIPE,
  // 19 ENODEV, 71 EPROTO, 22 EINVAL and 5 EIO.
  struct Case {
    HostError e;
    std::int32_t want;
  } cases[] = {{HostError::cancelled, -104}, {HostError::stall, -32},           {HostError::disconnected, -19},
               {HostError::fault, -71},      {HostError::invalid_argument, -22}, {HostError::unknown, -5}};
  for (const auto& c : cases) {
    o->state->control_answer = [&](const test::ControlCall&) { return HostCompletion{c.e, {1, 2}, 2}; };
    auto r = control(*o->device, {0x80, 6, 0, 1, 0, 0, 18, 0}, 18);
    EXPECT_EQ(r.status, c.want);
    // The answer carried two bytes, but a failed control transfer drops them. Endpoint transfers
    // differ: they keep what arrived before the failure.
    EXPECT_TRUE(r.data.empty());
  }
}

TEST(RealControlTransfer, StandardRequestsHandledLocally) {
  auto o = open_standard();
  // SET_ADDRESS never reaches the device.
  EXPECT_EQ(control(*o->device, {0x00, 5, 9, 0, 0, 0, 0, 0}, 0).status, 0);
  // SET_CONFIGURATION with the active value changes nothing.
  EXPECT_EQ(control(*o->device, {0x00, 9, 1, 0, 0, 0, 0, 0}, 0).status, 0);
  // Both requests were answered with 0 without a control call, and the two interfaces are still
  // claimed.
  EXPECT_TRUE(o->state->control_calls.empty());
  EXPECT_EQ(o->state->claimed.size(), 2u);
  // SET_INTERFACE on an interface that is not claimed.
  EXPECT_EQ(control(*o->device, {0x01, 11, 0, 0, 7, 0, 0, 0}, 0).status, -32);
  // CLEAR_FEATURE(ENDPOINT_HALT) for an address no claimed interface has.
  EXPECT_EQ(control(*o->device, {0x02, 1, 0, 0, 0x86, 0, 0, 0}, 0).status, -32);
  // ... and for one that exists: the layer's halt is cleared.
  EXPECT_EQ(control(*o->device, {0x02, 1, 0, 0, 0x81, 0, 0, 0}, 0).status, 0);
  EXPECT_EQ(o->state->endpoint(0x81)->clear_halts, 1);
  // With the layer refusing to clear the halt, the request answers -32 instead of 0.
  o->state->endpoint(0x81)->clear_halt_ok = false;
  EXPECT_EQ(control(*o->device, {0x02, 1, 0, 0, 0x81, 0, 0, 0}, 0).status, -32);
  // Halts are cleared through the endpoint object, so none of the requests so far shows up as a
  // control call.
  EXPECT_TRUE(o->state->control_calls.empty());
  // CLEAR_FEATURE for another recipient is forwarded.
  EXPECT_EQ(control(*o->device, {0x00, 1, 1, 0, 0, 0, 0, 0}, 0).status, 0);
  EXPECT_EQ(o->state->control_calls.size(), 1u);
}

TEST(RealControlTransfer, SetInterfaceEvictsTheOldEndpointsAndSwitchesTheSetting) {
  auto o = open_standard();
  auto ep84 = o->state->endpoint(0x84);
  // Queued before the transfer, because a fake read has no answer of its own.
  ep84->ready.push_back({std::nullopt, {1}, 1});
  EXPECT_EQ(o->device->endpoint_transfer(0x84, {}, 8, make_cancel_flag()).status, 0);
  // 0x85 exists only in setting 1, and setting 0 is still selected.
  EXPECT_EQ(o->device->endpoint_transfer(0x85, {}, 8, make_cancel_flag()).status, -32);
  // SET_INTERFACE carries the setting in wValue and the interface in wIndex, both 1 here. From now
  // on 0x85 can be used.
  EXPECT_EQ(control(*o->device, {0x01, 11, 1, 0, 1, 0, 0, 0}, 0).status, 0);
  EXPECT_EQ(o->state->alt_calls, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{1, 1}}));
  o->state->endpoint(0x85)->ready.push_back({std::nullopt, {5}, 1});
  EXPECT_EQ(o->device->endpoint_transfer(0x85, {}, 8, make_cancel_flag()).status, 0);
  ep84->ready.push_back({std::nullopt, {2}, 1});
  EXPECT_EQ(o->device->endpoint_transfer(0x84, {}, 8, make_cancel_flag()).status, 0);
  EXPECT_EQ(o->state->opens[0x84], 2);  // evicted, then opened again
  // A change that the layer refuses answers -32 and keeps the setting.
  o->state->alt_ok = false;
  EXPECT_EQ(control(*o->device, {0x01, 11, 0, 0, 1, 0, 0, 0}, 0).status, -32);
  // A transfer on 0x85 still succeeds, which shows that setting 1 stayed selected after the
  // refusal.
  o->state->endpoint(0x85)->ready.push_back({std::nullopt, {5}, 1});
  EXPECT_EQ(o->device->endpoint_transfer(0x85, {}, 8, make_cancel_flag()).status, 0);
}

TEST(RealControlTransfer, AnotherConfigurationLeavesNothingClaimed) {
  auto o = open_standard();
  auto ep = o->state->endpoint(0x02);
  // Uses the endpoint first, so the later -32 also covers an endpoint that was already open.
  EXPECT_EQ(o->device->endpoint_transfer(0x02, std::vector<std::uint8_t>(4), 4, make_cancel_flag()).status, 0);
  // Value 2 differs from the active 1. The request is answered with -32, and even so the
  // interfaces are released, so the endpoint and control transfers below are refused too.
  EXPECT_EQ(control(*o->device, {0x00, 9, 2, 0, 0, 0, 0, 0}, 0).status, -32);
  EXPECT_TRUE(o->state->claimed.empty());
  EXPECT_EQ(o->device->endpoint_transfer(0x02, std::vector<std::uint8_t>(4), 4, make_cancel_flag()).status, -32);
  EXPECT_EQ(control(*o->device, {0xC0, 0x42, 0, 0, 0, 0, 4, 0}, 4).status, -32);
  // Back to the opened value: answered 0, but nothing is claimed back.
  EXPECT_EQ(control(*o->device, {0x00, 9, 1, 0, 0, 0, 0, 0}, 0).status, 0);
  EXPECT_TRUE(o->state->claimed.empty());
  EXPECT_EQ(o->device->endpoint_transfer(0x81, {}, 4, make_cancel_flag()).status, -32);
}

TEST(RealEndpointTransfer, InReadsWholePacketsAndCutsToTheLength) {
  auto o = open_standard();
  auto ep = o->state->endpoint(0x81);
  // An empty completion stands for a zero-length packet. Even a transfer of length 0 submits a
  // read of one full packet, 512 bytes.
  ep->ready.push_back({std::nullopt, {}, 0});
  auto zero = o->device->endpoint_transfer(0x81, {}, 0, make_cancel_flag());
  EXPECT_EQ(zero.status, 0);
  EXPECT_TRUE(zero.data.empty());
  ep->ready.push_back({std::nullopt, std::vector<std::uint8_t>(1024, 7), 1024});
  // 1000 is rounded up to two packets of 512, so 1024 bytes are read and the last 24 are cut from
  // the result. Reading whole packets leaves room for a full final packet, which would overflow a
  // shorter buffer.
  auto r = o->device->endpoint_transfer(0x81, {}, 1000, make_cancel_flag());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data.size(), 1000u);
  EXPECT_EQ(r.actual_length, 1000u);
  EXPECT_EQ(ep->reads, (std::vector<std::size_t>{512, 1024}));
  EXPECT_EQ(o->state->opens[0x81], 1);  // cached after the first use
}

TEST(RealEndpointTransfer, OutReportsTheAcceptedCountAndFailuresKeepTheirData) {
  auto o = open_standard();
  // Nothing is queued for 0x02, so the fake accepts all 700 bytes at once. An OUT result reports
  // the count and no data.
  auto out = o->device->endpoint_transfer(0x02, std::vector<std::uint8_t>(700, 1), 700, make_cancel_flag());
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.actual_length, 700u);
  EXPECT_TRUE(out.data.empty());
  auto ep = o->state->endpoint(0x81);
  ep->ready.push_back({HostError::disconnected, {1, 2, 3}, 3});
  auto gone = o->device->endpoint_transfer(0x81, {}, 512, make_cancel_flag());
  EXPECT_EQ(gone.status, -19);
  EXPECT_EQ(gone.data, (std::vector<std::uint8_t>{1, 2, 3}));
  // Here the submit itself fails, before there is anything to wait for, and the error maps to the
  // same status as a stalled completion.
  ep->submit_error = HostError::stall;
  EXPECT_EQ(o->device->endpoint_transfer(0x81, {}, 512, make_cancel_flag()).status, -32);
}

TEST(RealEndpointTransfer, RefusesIsochronousAndUnknownEndpoints) {
  auto o = open_standard();
  // 0x83 belongs to the selected setting but is isochronous, while 0x07 is in no setting. Both
  // answer -32, and the zero open count shows that 0x83 is refused before it is opened.
  EXPECT_EQ(o->device->endpoint_transfer(0x83, {}, 64, make_cancel_flag()).status, -32);
  EXPECT_EQ(o->device->endpoint_transfer(0x07, std::vector<std::uint8_t>{1}, 1, make_cancel_flag()).status, -32);
  EXPECT_EQ(o->state->opens.count(0x83), 0u);
}

TEST(RealEndpointTransfer, ACancelEndsAPendingReadWithinASlice) {
  auto o = open_standard();
  auto ep = o->state->endpoint(0x81);
  ep->hold = true;
  ep->partial = {9, 9};
  auto flag = make_cancel_flag();
  std::thread canceller([&] {
    // The delay lets the transfer start waiting first, so the flag is raised in the middle of a
    // pending read and not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    flag->store(true);
  });
  auto started = std::chrono::steady_clock::now();
  auto r = o->device->endpoint_transfer(0x81, {}, 512, flag);
  auto took = std::chrono::steady_clock::now() - started;
  // The thread uses `flag` by reference and must be joined before it is destroyed, or std::thread
  // ends the program.
  canceller.join();
  EXPECT_EQ(r.status, -104);
  // The bytes received before the cancel come back together with the -104.
  EXPECT_EQ(r.data, (std::vector<std::uint8_t>{9, 9}));
  EXPECT_EQ(ep->cancels, 1);
  EXPECT_LT(took, std::chrono::seconds(2));  // generous: one 100 ms slice after the flag
}

TEST(RealEndpointTransfer, ACancelThatNeverCompletesDropsTheEndpoint) {
  auto o = open_standard();
  auto ep = o->state->endpoint(0x81);
  ep->hold = true;
  ep->ignore_cancel = true;
  auto flag = make_cancel_flag();
  // Set before the call, so the cancel path is taken without a second thread. The fake then never
  // delivers the cancelled completion, and the transfer has to give up by itself.
  flag->store(true);
  auto r = o->device->endpoint_transfer(0x81, {}, 512, flag);
  EXPECT_EQ(r.status, -104);
  ep->ignore_cancel = false;
  ep->hold = false;
  ep->ready.push_back({std::nullopt, {4}, 1});
  EXPECT_EQ(o->device->endpoint_transfer(0x81, {}, 512, make_cancel_flag()).data, std::vector<std::uint8_t>{4});
  // The second open shows that the stuck endpoint was dropped and not reused. Kept in use, it
  // could hand the old read's late completion to the next transfer.
  EXPECT_EQ(o->state->opens[0x81], 2);
}

}  // namespace
}  // namespace qel::usb
