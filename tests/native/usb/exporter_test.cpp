// The USB/IP exporter over in-process channels, with the emulated loopback device.

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "usbip_client.hpp"

namespace qel::usb {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Feeds raw USB/IP bytes to an exporter through a session's inbound channel and reads its replies
// from the outbound one. A connection begins with operations, listing and import; once an import
// succeeds, submissions and unlinks follow. Replies carry the seqnum of their request, and those
// of different endpoints may come in any order, so several tests collect them by seqnum. How the
// share ended is reported separately, as a ShareEnd. Behind each session is the emulated loopback
// device, where bytes written to endpoint 1 come back on reads from it.
TEST(Exporter, DevlistThenImportOnOneStream) {
  ExporterSession s;
  s.send(op_request(0x8005));
  auto devlist = s.receive();
  ASSERT_TRUE(devlist);
  // Version 0x0111, reply code 5, status 0 and a device count of 0: the list is empty even though
  // the import below succeeds.
  EXPECT_EQ(*devlist, (Bytes{0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}));

  s.send(import_request("emulated-1"));
  auto reply = s.receive();
  ASSERT_TRUE(reply);
  // An 8-byte header and 312 bytes of device: 256 for the path, 32 for the bus id and 24 for the
  // numbers.
  ASSERT_EQ(reply->size(), 320u);
  const Bytes& r = *reply;
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 0}));
  const std::uint8_t* d = r.data() + 8;
  std::string path = "/qel/emulated/loopback";
  EXPECT_EQ(std::string(d, d + path.size()), path);
  EXPECT_TRUE(std::all_of(d + path.size(), d + 256, [](auto c) { return c == 0; }));
  EXPECT_EQ(std::string(d + 256, d + 266), "emulated-1");
  EXPECT_TRUE(std::all_of(d + 266, d + 288, [](auto c) { return c == 0; }));
  // Numbers are sent high byte first, unlike in USB descriptors: bus 1, device 2, speed 3, then
  // the ids 0x1209 and 0x0001.
  EXPECT_EQ(Bytes(d + 288, d + 312), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x12, 0x09, 0x00, 0x01, 0x01, 0x00,
                                            0, 0, 0, 1, 1, 1}));

  // Transfers are accepted now.
  s.send(device_descriptor_request(7, 18, 64));
  auto ret = s.receive_ret();
  EXPECT_EQ(ret.command, 3u);
  EXPECT_EQ(ret.seqnum, 7u);
  EXPECT_EQ(ret.status, 0);
  EXPECT_EQ(ret.actual_length, 18u);
  EXPECT_EQ(ret.data.size(), 18u);
  EXPECT_EQ(ret.data[0], 0x12);
  // The bus number in the upper 16 bits and the device number in the lower: 1 << 16 | 2.
  EXPECT_EQ(ret.devid, 0x00010002u);
  EXPECT_EQ(ret.direction, 1u);
  EXPECT_EQ(ret.ep, 0u);
  EXPECT_EQ(ret.number_of_packets, 0xFFFFFFFFu);
  EXPECT_EQ(ret.start_frame, 0u);
  EXPECT_EQ(ret.error_count, 0u);
  EXPECT_EQ(ret.tail, Bytes(8, 0));

  s.inbound.close();
  auto end = s.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, ShareEnd::disconnected());
}

TEST(Exporter, RefusesAnImportOfAnotherBusId) {
  // The bus id field ends at its first zero byte, or after all 32 bytes if there is none. Bytes
  // that are not valid UTF-8, such as 0xFF or a lone 0xC3, each become U+FFFD in the message. A
  // trailing space is kept, so "emulated-1 " does not match.
  struct Case {
    Bytes field;
    std::string named;
  } cases[] = {
      {Bytes{'1', '-', '2'}, "1-2"},
      {Bytes(32, 'a'), std::string(32, 'a')},  // no zero byte: all 32 bytes
      {Bytes{'e', 0xFF, 'x', 0xC3}, "e\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {Bytes{'e', 'm', 'u', 'l', 'a', 't', 'e', 'd', '-', '1', ' '}, "emulated-1 "},
  };
  for (const auto& c : cases) {
    ExporterSession s;
    s.send(import_request(c.field));
    auto reply = s.receive();
    ASSERT_TRUE(reply);
    // The refusal is a bare header with status 1 and no device after it, and it is sent before the
    // share ends.
    EXPECT_EQ(*reply, (Bytes{0x01, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01}));
    auto end = s.wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ShareEnd::failed("qeld asked for " + c.named + ", not the shared device"));
  }
}

// Each bad message ends the share with a text naming the value at fault. A submission sent before
// the import is read as an operation, so the first two bytes of its command, both zero, are taken
// for the version. Where endpoint 16 and command 9 are both wrong, the endpoint is reported.
// Lengths are read as signed, so 0xFFFFFFFF appears as -1.
TEST(Exporter, ProtocolErrorsEndTheShareWithTheirReason) {
  struct Case {
    const char* name;
    bool import_first;
    Bytes input;
    std::string reason;
  } cases[] = {
      {"old version", false, op_request(0x8005, 0x0110), "USB/IP: version 0x0110"},
      {"unknown operation", false, op_request(0x8001), "USB/IP: operation 0x8001"},
      {"submit before import", false, submit(Submit{1, 1, 1, 64}), "USB/IP: version 0x0000"},
      {"endpoint before command", true, submit(Submit{1, 0, 16, 0, 0, {}, {}, 0, 9}), "USB/IP: endpoint 16 direction 0"},
      {"direction", true, submit(Submit{1, 2, 1, 0}), "USB/IP: endpoint 1 direction 2"},
      {"client sends a reply", true, submit(Submit{1, 1, 1, 0, 0, {}, {}, 0, 3}), "USB/IP: command 3"},
      {"too long", true, urb_header(Submit{1, 0, 1, 1048577}), "USB/IP: transfer of 1048577 bytes"},
      {"negative length", true, urb_header(Submit{1, 0, 1, 0xFFFFFFFF}), "USB/IP: transfer of -1 bytes"},
      {"negative IN length", true, urb_header(Submit{1, 1, 1, 0x80000000}), "USB/IP: transfer of -2147483648 bytes"},
      {"too many packets", true, urb_header(Submit{1, 1, 1, 0, 1025}), "USB/IP: 1025 isochronous packets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExporterSession s;
    if (c.import_first) s.import();
    // The header is the last thing sent: the checks must not wait for the rest.
    s.send(c.input);
    auto end = s.wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ShareEnd::failed(c.reason));
  }
}

TEST(Exporter, TransferLengthBoundAndIsochronousPackets) {
  ExporterSession s;
  s.import();
  // Exactly the largest transfer allowed; one byte more ends the share, as the test above shows.
  Bytes big(1048576);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  s.send(out_submit(1, 1, big));
  auto out = s.receive_ret();
  EXPECT_EQ(out.seqnum, 1u);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.actual_length, 1048576u);
  // The reply to an OUT submission gives only the count and carries no data back.
  EXPECT_TRUE(out.data.empty());

  // 1024 packets are read past and answered -22 without the device.
  s.send(submit(Submit{2, 1, 0, 8, 1024}));
  auto iso = s.receive_ret();
  EXPECT_EQ(iso.seqnum, 2u);
  // -22 is EINVAL. Unlike a count of 1025, this refuses one submission and leaves the share
  // running.
  EXPECT_EQ(iso.status, -22);
  EXPECT_EQ(iso.actual_length, 0u);
  EXPECT_EQ(iso.number_of_packets, 0u);
  EXPECT_TRUE(iso.data.empty());

  // -1 packets count as none and are echoed as 0xFFFFFFFF.
  s.send(device_descriptor_request(3, 18, 18, 0xFFFFFFFF));
  auto neg = s.receive_ret();
  EXPECT_EQ(neg.seqnum, 3u);
  EXPECT_EQ(neg.status, 0);
  EXPECT_EQ(neg.number_of_packets, 0xFFFFFFFFu);

  // The whole mebibyte comes back on the IN endpoint.
  s.send(in_submit(4, 1, 1048576));
  auto in = s.receive_ret();
  EXPECT_EQ(in.seqnum, 4u);
  EXPECT_EQ(in.actual_length, 1048576u);
  // Also shows that the refused isochronous submission and the control request left the buffered
  // bytes alone.
  EXPECT_EQ(in.data, big);
}

// The length of an IN submission says how much may be returned. If the exporter waited for 512
// bytes to follow the header, it would swallow the next submission and answer only one of the two.
TEST(Exporter, AnInSubmissionCarriesNoData) {
  ExporterSession s;
  s.import();
  s.send(out_submit(1, 1, Bytes{1, 2, 3}));
  EXPECT_EQ(s.receive_ret().seqnum, 1u);
  // transfer_buffer_length 512, and the next message starts right after the 48-byte header.
  Bytes chunk = in_submit(2, 1, 512);
  Bytes next = device_descriptor_request(3, 8, 8);
  chunk.insert(chunk.end(), next.begin(), next.end());
  s.send(chunk);
  std::map<std::uint32_t, Ret> got;
  for (int i = 0; i < 2; ++i) {
    auto r = s.receive_ret();
    got[r.seqnum] = r;
  }
  ASSERT_TRUE(got.contains(2) && got.contains(3));
  EXPECT_EQ(got[2].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(got[3].data.size(), 8u);
}

// The same conversation, cut into chunks in different ways, gets the same answers.
TEST(Exporter, MessagesSplitAnywhereOrJoinedParseTheSame) {
  Bytes script;
  auto add = [&](const Bytes& m) { script.insert(script.end(), m.begin(), m.end()); };
  add(op_request(0x8005));
  add(import_request("emulated-1"));
  add(device_descriptor_request(10, 18, 64));
  add(out_submit(11, 1, Bytes(700, 0x33)));
  add(in_submit(12, 1, 700));
  add(unlink_request(13, 999));
  add(submit(Submit{14, 1, 0, 8, 2}));

  // The fixed seed makes the cuts the same on every run.
  std::mt19937 random(1234);
  for (int variant = 0; variant < 4; ++variant) {
    SCOPED_TRACE(variant);
    ExporterSession s;
    std::vector<Bytes> chunks;
    if (variant == 0) {
      chunks.push_back(script);
    } else if (variant == 1) {
      // One byte per chunk, so every header and every data block is split at each possible place.
      for (auto b : script) chunks.push_back({b});
    } else {
      std::size_t at = 0;
      while (at < script.size()) {
        // Pieces of 1 to 97 bytes, the last one limited to what is left of the script.
        std::size_t n = std::min<std::size_t>(script.size() - at, 1 + random() % 97);
        chunks.emplace_back(script.begin() + static_cast<std::ptrdiff_t>(at),
                            script.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
      }
    }
    for (auto& c : chunks) s.send(std::move(c));
    auto devlist = s.receive();
    ASSERT_TRUE(devlist);
    EXPECT_EQ(devlist->size(), 12u);
    auto import = s.receive();
    ASSERT_TRUE(import);
    EXPECT_EQ(import->size(), 320u);
    std::map<std::uint32_t, Ret> got;
    // One reply for each of the five messages after the import. Endpoint 1 in both directions and
    // the control requests may finish in any order, so the map sorts them by seqnum.
    for (int i = 0; i < 5; ++i) {
      auto m = s.receive();
      ASSERT_TRUE(m) << i;
      auto r = parse_ret(*m);
      got[r.seqnum] = r;
    }
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[10].data.size(), 18u);
    EXPECT_EQ(got[11].actual_length, 700u);
    EXPECT_EQ(got[12].data, Bytes(700, 0x33));
    EXPECT_EQ(got[13].command, 4u);
    // Nothing with seqnum 999 was submitted, so the unlink finds nothing to cancel and reports 0.
    EXPECT_EQ(got[13].status, 0);
    EXPECT_EQ(got[14].status, -22);
  }
}

// An unlink is answered with -104 (ECONNRESET) if it cancelled something and 0 if it found
// nothing. The cancelled submission itself gets no reply, so only the seqnums of the unlinks come
// back.
TEST(Exporter, UnlinkCancelsAQueuedOrRunningSubmissionSilently) {
  ExporterSession s;
  s.import();
  s.send(in_submit(1, 1, 64));        // waits: the buffer is empty
  s.send(in_submit(2, 1, 64));        // queued behind it
  s.send(unlink_request(3, 1));
  auto u1 = s.receive_ret();
  EXPECT_EQ(u1.command, 4u);
  EXPECT_EQ(u1.seqnum, 3u);
  EXPECT_EQ(u1.status, -104);
  EXPECT_EQ(u1.devid, 0u);
  EXPECT_EQ(u1.direction, 0u);
  EXPECT_EQ(u1.ep, 0u);
  EXPECT_EQ(u1.tail, Bytes(8, 0));
  s.send(unlink_request(4, 2));
  auto u2 = s.receive_ret();
  EXPECT_EQ(u2.seqnum, 4u);
  EXPECT_EQ(u2.status, -104);
  s.send(unlink_request(5, 77));      // never submitted
  auto u3 = s.receive_ret();
  EXPECT_EQ(u3.seqnum, 5u);
  EXPECT_EQ(u3.status, 0);

  // By now both reads have been cancelled, and a late reply to seqnum 1 or 2 would show up here.
  EXPECT_FALSE(s.receive(300ms)) << "an unlinked submission was answered";
  // The endpoint still works, and the bytes go to the next read, not to a cancelled one.
  s.send(out_submit(6, 1, Bytes{9, 8, 7}));
  s.send(in_submit(7, 1, 64));
  // The write and the read run on different endpoints, so either reply may come first.
  std::vector<Ret> rest{s.receive_ret(), s.receive_ret()};
  std::set<std::uint32_t> seqnums{rest[0].seqnum, rest[1].seqnum};
  EXPECT_EQ(seqnums, (std::set<std::uint32_t>{6, 7}));
  for (const auto& r : rest) {
    if (r.seqnum == 7) {
      EXPECT_EQ(r.data, (Bytes{9, 8, 7}));
    }
  }
  EXPECT_FALSE(s.receive(200ms));
}

TEST(Exporter, BytesWrittenRightAfterAnUnlinkGoToTheNextRead) {
  // The unlink and the write arrive back to back, while the cancelled read still waits inside its
  // wait slice: the write wakes it, and it must not take the bytes that nobody would receive.
  ExporterSession s;
  s.import();
  std::uint32_t seq = 1;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Four new seqnums per round: 1 to 4 in the first, 5 to 8 in the second.
    const std::uint32_t waiting = seq++, unlink = seq++, out = seq++, next = seq++;
    // The first byte is the round number, so bytes left over from another round would not match.
    const Bytes payload{static_cast<std::uint8_t>(round), 1, 2, 3};
    s.send(in_submit(waiting, 1, 64));
    std::this_thread::sleep_for(20ms);  // the read is waiting on the empty buffer
    s.send(unlink_request(unlink, waiting));
    s.send(out_submit(out, 1, payload));
    s.send(in_submit(next, 1, 64));
    std::map<std::uint32_t, Ret> got;
    // Four submissions go out but only three replies are due, as the unlinked read stays silent.
    for (int i = 0; i < 3; ++i) {
      auto r = s.receive_ret();
      got[r.seqnum] = r;
    }
    ASSERT_EQ(got.count(unlink), 1u);
    EXPECT_EQ(got[unlink].status, -104);
    EXPECT_EQ(got.count(waiting), 0u) << "the unlinked read was answered";
    ASSERT_EQ(got.count(next), 1u) << "the next read got nothing";
    EXPECT_EQ(got[next].data, payload);
  }
  EXPECT_FALSE(s.receive(200ms));
}

TEST(Exporter, AnswersOneEndpointInOrderAndOthersInBetween) {
  ExporterSession s;
  s.import();
  s.send(in_submit(1, 1, 4));
  s.send(in_submit(2, 1, 4));
  // Its reply arrives while both reads still wait, so a blocked endpoint does not hold up another.
  s.send(out_submit(3, 2, Bytes{1}));  // endpoint 0x02: refused at once
  auto first = s.receive_ret();
  EXPECT_EQ(first.seqnum, 3u);
  EXPECT_EQ(first.status, -32);
  EXPECT_EQ(first.actual_length, 0u);
  // Eight bytes satisfy both waiting reads, the first four going to the one submitted first.
  s.send(out_submit(4, 1, Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  std::vector<Ret> got;
  for (int i = 0; i < 3; ++i) got.push_back(s.receive_ret());
  std::vector<std::uint32_t> in_order;
  for (const auto& r : got) {
    // Only replies from the IN side of endpoint 1 must keep their order; the write's reply may
    // fall anywhere among them.
    if (r.ep == 1 && r.direction == 1) in_order.push_back(r.seqnum);
    if (r.seqnum == 1) {
      EXPECT_EQ(r.data, (Bytes{1, 2, 3, 4}));
    } else if (r.seqnum == 2) {
      EXPECT_EQ(r.data, (Bytes{5, 6, 7, 8}));
    } else {
      EXPECT_EQ(r.seqnum, 4u);
      EXPECT_EQ(r.actual_length, 8u);
    }
  }
  EXPECT_EQ(in_order, (std::vector<std::uint32_t>{1, 2}));
}

// Linux lists a process's threads under /proc/self/task, with each name in a comm file. A thread
// that ends during the scan has no readable file any more and is skipped.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (auto* e = readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

TEST(Exporter, RunsEachEndpointOnANamedThreadThatEndsWithTheExporter) {
  ExporterSession s;
  s.import();
  s.send(in_submit(1, 1, 64));       // stays running on usb-ep-81
  s.send(out_submit(2, 2, Bytes{1}));
  // Messages are handled in the order sent, so this reply shows that the threads of both endpoints
  // have been started before their names are read.
  EXPECT_EQ(s.receive_ret().seqnum, 2u);
  auto names = thread_names();
  EXPECT_TRUE(names.contains("usb-ep-81"));
  EXPECT_TRUE(names.contains("usb-ep-02"));

  // Closing the input ends the exporter; the running read is cancelled and answers nothing.
  std::weak_ptr<EmulatedLoopbackDevice> device = s.device;
  s.inbound.close();
  auto end = s.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, ShareEnd::disconnected());
  EXPECT_FALSE(s.receive(200ms));
  // Drops the session's own reference, so the weak pointer can expire only when the exporter and
  // its threads have released theirs.
  s.device.reset();
  // The endpoint threads let go of the device once their queues are drained.
  for (int i = 0; i < 400 && !device.expired(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(device.expired());
}

TEST(Exporter, ADeviceThatIsGoneEndsTheShareAsUnplugged) {
  ExporterSession s;
  s.import();
  s.send(in_submit(1, 1, 64));
  // No reply yet: the read is waiting when the device goes away.
  EXPECT_FALSE(s.receive(100ms));
  s.device->simulate_unplug();
  auto end = s.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, ShareEnd::unplugged());
  // The failed read is answered when its completion wins the race with the exporter's end;
  // either way nothing else is sent.
  if (auto m = s.receive(200ms)) {
    auto gone = parse_ret(*m);
    EXPECT_EQ(gone.seqnum, 1u);
    EXPECT_EQ(gone.status, -19);
  }
  EXPECT_FALSE(s.receive(100ms));
}

TEST(Exporter, AThreadThatCannotStartEndsTheShareAndLetsTheDeviceGo) {
  // Stands in for starting a thread and returns an error text every time, without ever running the
  // function it is given.
  ThreadStarter refuse = [](const std::string&, std::function<void()>) {
    return std::optional<std::string>("Resource temporarily unavailable");
  };
  ExporterSession s("emulated-1", refuse);
  s.import();
  s.send(device_descriptor_request(1, 18, 18));  // control transfers need no thread of ours
  EXPECT_EQ(s.receive_ret().status, 0);
  // The first transfer on an endpoint other than 0 needs a thread of its own, and failing to start
  // it ends the whole share, not just this read.
  s.send(in_submit(2, 1, 64));
  auto end = s.wait_end();
  ASSERT_TRUE(end);
  // The endpoint is written in hex with its direction bit, so the IN side of endpoint 1 is 81.
  EXPECT_EQ(*end, ShareEnd::failed("Could not start a thread for USB endpoint 81: Resource temporarily unavailable"));
  // Nothing keeps the device once the finished control job has let go of it.
  for (int i = 0; i < 400 && s.device.use_count() > 1; ++i) std::this_thread::sleep_for(25ms);
  // The one reference left is the session's own.
  EXPECT_EQ(s.device.use_count(), 1);
}

TEST(Exporter, RepliesToAClosedOutboundVanishWithoutEndingTheExporter) {
  ExporterSession s;
  // Closed before anything is sent, so every reply has nowhere to go.
  s.outbound.close();
  s.send(op_request(0x8005));
  s.send(import_request("emulated-1"));
  s.send(device_descriptor_request(1, 18, 18));
  // Still running after 300 ms: a reply that cannot be delivered is dropped. Only closing the
  // inbound side ends the exporter, and then as an ordinary disconnect.
  EXPECT_EQ(s.end.wait_for(300ms), std::future_status::timeout);
  s.inbound.close();
  auto end = s.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, ShareEnd::disconnected());
}

}  // namespace
}  // namespace qel::usb
