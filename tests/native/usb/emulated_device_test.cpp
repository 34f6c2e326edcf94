// The emulated loopback device, byte for byte.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "usb/backend/emulated_device.hpp"

namespace qel::usb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Calls the emulated loopback device directly, without USB/IP messages around it. Control requests
// are eight-byte setup packets; this helper builds the standard GET_DESCRIPTOR one, with the
// length's low byte first. Bytes written to endpoint 0x01 collect in a bounded buffer and are read
// back from 0x81 in order, so a result depends on earlier transfers on the same object. A status
// is 0 or a negative Linux error number, and a read that finds the buffer empty waits for a write,
// its cancel flag or an unplug.
SetupPacket get_descriptor(std::uint8_t type, std::uint8_t index, std::uint16_t w_length) {
  return {0x80, 6, index, type, 0, 0, static_cast<std::uint8_t>(w_length & 0xff), static_cast<std::uint8_t>(w_length >> 8)};
}

TEST(EmulatedDevice, DescribesItself) {
  EmulatedLoopbackDevice d("emulated-1");
  auto r = d.describe();
  EXPECT_EQ(r.path, "/qel/emulated/loopback");
  EXPECT_EQ(r.busid, "emulated-1");
  EXPECT_EQ(r.busnum, 1u);
  EXPECT_EQ(r.devnum, 2u);
  // 3 is high speed in the numbering USB/IP takes from Linux.
  EXPECT_EQ(r.speed, 3u);
  // The vendor and product ids are plain numbers here; in the device descriptor of the next test
  // they stand low byte first, as 0x09, 0x12 and 0x01, 0x00.
  EXPECT_EQ(r.idVendor, 0x1209);
  EXPECT_EQ(r.idProduct, 0x0001);
  EXPECT_EQ(r.bcdDevice, 0x0100);
  EXPECT_EQ(r.bDeviceClass, 0);
  EXPECT_EQ(r.bDeviceSubClass, 0);
  EXPECT_EQ(r.bDeviceProtocol, 0);
  EXPECT_EQ(r.bConfigurationValue, 1);
  EXPECT_EQ(r.bNumConfigurations, 1);
  EXPECT_EQ(r.bNumInterfaces, 1);
}

// An answer is cut to the smallest of three lengths: the descriptor's own, wLength in the setup
// packet, and the transfer's length. For the 18-byte device descriptor, 64 and 64 give 18 bytes, 8
// and 64 give 8, and 64 and 5 give 5.
TEST(EmulatedDevice, AnswersDescriptorsByWLengthAndTransferLength) {
  const Bytes device{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
  const Bytes config{0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00,
                     0x00, 0x00, 0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00, 0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00};
  const Bytes qualifier{0x0A, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00};
  // A string descriptor starts with its total length and the type 3. The 19 characters take two
  // bytes each, so the length is 2 + 38 = 40, or 0x28.
  Bytes product{0x28, 0x03};
  // The text is UTF-16 with the low byte first, so each ASCII character is followed by a zero.
  for (char c : std::string("Qel USB/IP loopback")) product.insert(product.end(), {static_cast<std::uint8_t>(c), 0});
  struct Case {
    SetupPacket setup;
    std::uint32_t length;
    Bytes want;
  } cases[] = {
      {get_descriptor(1, 0, 64), 64, device},
      {get_descriptor(1, 0, 8), 64, Bytes(device.begin(), device.begin() + 8)},
      {get_descriptor(1, 0, 64), 5, Bytes(device.begin(), device.begin() + 5)},
      {get_descriptor(2, 0, 9), 255, Bytes(config.begin(), config.begin() + 9)},
      {get_descriptor(2, 0, 255), 255, config},
      {get_descriptor(6, 0, 10), 10, qualifier},
      {get_descriptor(3, 0, 255), 255, {0x04, 0x03, 0x09, 0x04}},
      {get_descriptor(3, 1, 255), 255, {0x08, 0x03, 'Q', 0, 'e', 0, 'l', 0}},
      {get_descriptor(3, 2, 255), 255, product},
      {get_descriptor(3, 3, 255), 255, {0x0A, 0x03, '0', 0, '0', 0, '0', 0, '1', 0}},
      {{0x80, 0, 0, 0, 0, 0, 2, 0}, 2, {0, 0}},  // GET_STATUS
  };
  EmulatedLoopbackDevice d("emulated-1");
  for (const auto& c : cases) {
    auto r = d.control_transfer(c.setup, {}, c.length, make_cancel_flag());
    EXPECT_EQ(r.status, 0);
    // Bytes 3 and 2 hold the descriptor type and index, so a failure prints which descriptor was
    // wrong.
    EXPECT_EQ(r.data, c.want) << int(c.setup[3]) << "/" << int(c.setup[2]);
    EXPECT_EQ(r.actual_length, c.want.size());
  }
  EXPECT_EQ(product.size(), 40u);
}

// Unknown requests get -32 (EPIPE), the way a stalled endpoint is reported. The last four rows are
// requests that are accepted, with status 0 and no data. The 0xA1 and 0xC0 rows otherwise ask for
// the device descriptor, so only the request type in their first byte gets them refused.
TEST(EmulatedDevice, RefusesWhatItDoesNotKnow) {
  struct Case {
    SetupPacket setup;
    std::int32_t want;
  } cases[] = {
      {get_descriptor(3, 4, 255), -32},          // string 4
      {get_descriptor(4, 0, 255), -32},          // descriptor type 4
      {{0xA1, 6, 0, 1, 0, 0, 18, 0}, -32},       // class request
      {{0xC0, 6, 0, 1, 0, 0, 18, 0}, -32},       // vendor request
      {{0x00, 3, 1, 0, 0, 0, 0, 0}, -32},        // SET_FEATURE
      {{0x80, 8, 0, 0, 0, 0, 1, 0}, -32},        // GET_CONFIGURATION is not answered
      {{0x02, 1, 0, 0, 0x81, 0, 0, 0}, 0},       // CLEAR_FEATURE
      {{0x00, 5, 3, 0, 0, 0, 0, 0}, 0},          // SET_ADDRESS
      {{0x00, 9, 1, 0, 0, 0, 0, 0}, 0},          // SET_CONFIGURATION
      {{0x01, 11, 0, 0, 0, 0, 0, 0}, 0},         // SET_INTERFACE
  };
  EmulatedLoopbackDevice d("emulated-1");
  for (const auto& c : cases) {
    auto r = d.control_transfer(c.setup, {}, 255, make_cancel_flag());
    EXPECT_EQ(r.status, c.want) << int(c.setup[0]) << "/" << int(c.setup[1]);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.actual_length, 0u);
  }
  EXPECT_EQ(d.endpoint_transfer(0x02, Bytes{1}, 1, make_cancel_flag()).status, -32);
  // An IN endpoint the device does not have is refused at once; it does not wait for data as 0x81
  // would.
  EXPECT_EQ(d.endpoint_transfer(0x82, {}, 1, make_cancel_flag()).status, -32);
}

TEST(EmulatedDevice, BufferIsBoundedAtOneMebibyte) {
  EmulatedLoopbackDevice d("emulated-1");
  // One write may fill the whole buffer, which holds exactly 1048576 bytes.
  auto full = d.endpoint_transfer(0x01, Bytes(1048576, 0x5A), 1048576, make_cancel_flag());
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.actual_length, 1048576u);
  // With the buffer full, a write fails straight away and does not wait for a reader. The count
  // below shows that it stored nothing.
  auto more = d.endpoint_transfer(0x01, Bytes{1}, 1, make_cancel_flag());
  EXPECT_EQ(more.status, -32);
  EXPECT_EQ(more.actual_length, 0u);
  EXPECT_EQ(d.buffered(), 1048576u);
}

TEST(EmulatedDevice, ReadsBackInOrderAcrossWrites) {
  EmulatedLoopbackDevice d("emulated-1");
  Bytes a(100), b(50);
  // a holds 0 to 99 and b holds 200 to 249, so no value occurs in both and a mix-up of the two
  // writes shows.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(200 + i);
  d.endpoint_transfer(0x01, a, 100, make_cancel_flag());
  d.endpoint_transfer(0x01, b, 50, make_cancel_flag());
  // A read of length 0 returns at once and takes nothing, so all 100 + 50 bytes are still there.
  auto zero = d.endpoint_transfer(0x81, {}, 0, make_cancel_flag());
  EXPECT_EQ(zero.status, 0);
  EXPECT_TRUE(zero.data.empty());
  EXPECT_EQ(d.buffered(), 150u);
  // Reads ignore where one write ended and the next began: 120 bytes are all 100 of a and the
  // first 20 of b.
  auto first = d.endpoint_transfer(0x81, {}, 120, make_cancel_flag());
  Bytes want(a);
  want.insert(want.end(), b.begin(), b.begin() + 20);
  EXPECT_EQ(first.data, want);
  // Only 30 bytes are left. A read returns what there is and waits only when the buffer is empty.
  auto rest = d.endpoint_transfer(0x81, {}, 120, make_cancel_flag());
  EXPECT_EQ(rest.data, Bytes(b.begin() + 20, b.end()));
  EXPECT_EQ(rest.actual_length, 30u);
}

TEST(EmulatedDevice, AWaitingReadWakesOnAWriteOrItsCancelFlag) {
  EmulatedLoopbackDevice d("emulated-1");
  auto reader = std::async(std::launch::async, [&] { return d.endpoint_transfer(0x81, {}, 64, make_cancel_flag()); });
  // Still not finished after 200 ms, which shows that the read waits on the empty buffer.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  d.endpoint_transfer(0x01, Bytes{1, 2, 3}, 3, make_cancel_flag());
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Three bytes are enough to complete a read that asked for 64.
  EXPECT_EQ(reader.get().data, (Bytes{1, 2, 3}));

  // Kept in a variable, unlike the flags above, so that this thread can set it while the read is
  // waiting.
  auto flag = make_cancel_flag();
  auto cancelled = std::async(std::launch::async, [&] { return d.endpoint_transfer(0x81, {}, 64, flag); });
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(120)), std::future_status::timeout);
  auto set_at = std::chrono::steady_clock::now();
  flag->store(true);
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = cancelled.get();
  // -104 is ECONNRESET, the status of a cancelled transfer.
  EXPECT_EQ(r.status, -104);
  EXPECT_TRUE(r.data.empty());
  // About one 50 ms slice; the bound is loose for loaded machines.
  EXPECT_LT(std::chrono::steady_clock::now() - set_at, std::chrono::seconds(2));
}

TEST(EmulatedDevice, AnUnplugAnswersMinus19EvenToAWaitingRead) {
  EmulatedLoopbackDevice d("emulated-1");
  auto reader = std::async(std::launch::async, [&] { return d.endpoint_transfer(0x81, {}, 64, make_cancel_flag()); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  d.simulate_unplug();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // -19 is ENODEV. The unplug itself ends the wait; no data arrives and no flag is set.
  EXPECT_EQ(reader.get().status, -19);
  // The unplugged state lasts: later writes and control requests fail the same way, even the
  // descriptor request that is answered while the device is present.
  EXPECT_EQ(d.endpoint_transfer(0x01, Bytes{1}, 1, make_cancel_flag()).status, -19);
  EXPECT_EQ(d.control_transfer(get_descriptor(1, 0, 18), {}, 18, make_cancel_flag()).status, -19);
}

}  // namespace
}  // namespace qel::usb
