/*
 * Requests are assembled as plain byte vectors at fixed offsets, and nothing checks that their
 * fields agree, so a test can also send malformed ones. ExporterSession starts the exporter
 * coroutine on the shared runtime: what a test sends goes in through inbound, replies come back
 * through outbound, and the exporter's result arrives through a future. The blocking calls bridge
 * the test's own thread to that runtime.
 */
#pragma once
// The client's half of USB/IP for tests: builds requests, reads replies, and runs an exporter over
// in-process channels.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <optional>

#include "usb/backend/emulated_device.hpp"
#include "usb/exporter/usbip_exporter.hpp"
#include "usb/exporter/usbip_wire.hpp"

namespace qel::usb::test {

using Bytes = std::vector<std::uint8_t>;
using usbip::get_u32;
using usbip::put_u16;
using usbip::put_u32;

// The last four of the eight bytes stay zero. Code 0x8005 is sent as it is; 0x8003 needs the bus
// id field that import_request appends.
inline Bytes op_request(std::uint16_t code, std::uint16_t version = 0x0111) {
  Bytes b(8, 0);
  put_u16(b.data(), version);
  put_u16(b.data() + 2, code);
  return b;
}

// Takes raw bytes so that a test can fill the field without a terminating zero. Longer input is
// cut at 32 bytes and shorter input is zero-padded: "emulated-1" gives 10 bytes and 22 zeros, in a
// message of 40.
inline Bytes import_request(const Bytes& busid_field) {
  Bytes b = op_request(0x8003);
  Bytes field(32, 0);
  std::copy_n(busid_field.begin(), std::min<std::size_t>(32, busid_field.size()), field.begin());
  b.insert(b.end(), field.begin(), field.end());
  return b;
}
inline Bytes import_request(std::string_view busid) { return import_request(Bytes(busid.begin(), busid.end())); }

struct Submit {
  std::uint32_t seqnum, direction, ep;
  std::uint32_t length;    // transfer_buffer_length as sent (0xFFFFFFFF is -1)
  std::uint32_t packets;
  SetupPacket setup;
  Bytes data;              // OUT data as sent
  std::uint32_t devid, command;

  // The defaults let callers stop at the last value they care about: Submit{6, 1, 2, 8, 1} is
  // seqnum 6, IN, endpoint 2, 8 bytes, one packet.
  Submit(std::uint32_t seqnum_ = 1, std::uint32_t direction_ = 1, std::uint32_t ep_ = 1, std::uint32_t length_ = 0,
         std::uint32_t packets_ = 0, SetupPacket setup_ = {}, Bytes data_ = {}, std::uint32_t devid_ = 0x00010002,
         std::uint32_t command_ = 1)
      : seqnum(seqnum_), direction(direction_), ep(ep_), length(length_), packets(packets_), setup(setup_),
        data(std::move(data_)), devid(devid_), command(command_) {}
};

inline Bytes urb_header(const Submit& s) {
  Bytes b(48, 0);
  put_u32(b.data(), s.command);
  put_u32(b.data() + 4, s.seqnum);
  put_u32(b.data() + 8, s.devid);
  put_u32(b.data() + 12, s.direction);
  put_u32(b.data() + 16, s.ep);
  put_u32(b.data() + 24, s.length);
  put_u32(b.data() + 32, s.packets);
  std::copy(s.setup.begin(), s.setup.end(), b.begin() + 40);
  return b;
}

inline Bytes submit(const Submit& s) {
  Bytes b = urb_header(s);
  b.insert(b.end(), s.data.begin(), s.data.end());
  // The signed cast makes 0xFFFFFFFF count as -1 and add no descriptors; unsigned, it would ask
  // for almost 4 GiB. One packet adds 16 zero bytes.
  if (static_cast<std::int32_t>(s.packets) > 0) b.resize(b.size() + 16 * s.packets, 0);
  return b;
}

inline Bytes out_submit(std::uint32_t seqnum, std::uint32_t ep, Bytes data) {
  // The length must be read before data is moved from on the next line.
  Submit s{seqnum, 0, ep, static_cast<std::uint32_t>(data.size())};
  s.data = std::move(data);
  return submit(s);
}
inline Bytes in_submit(std::uint32_t seqnum, std::uint32_t ep, std::uint32_t length) {
  return submit(Submit{seqnum, 1, ep, length});
}
inline Bytes device_descriptor_request(std::uint32_t seqnum, std::uint16_t w_length, std::uint32_t length,
                                       std::uint32_t packets = 0) {
  Submit s{seqnum, 1, 0, length, packets};
  // Setup fields are little-endian, unlike the header: a w_length of 18 becomes 18, 0. It is
  // independent of length, the transfer buffer size, so the two may differ.
  s.setup = {0x80, 6, 0, 1, 0, 0, static_cast<std::uint8_t>(w_length), static_cast<std::uint8_t>(w_length >> 8)};
  return submit(s);
}

// seqnum identifies the unlink itself and target the submit to cancel: unlink_request(5, 4)
// cancels 4 and is answered under 5.
inline Bytes unlink_request(std::uint32_t seqnum, std::uint32_t target) {
  Bytes b(48, 0);
  put_u32(b.data(), 2);
  put_u32(b.data() + 4, seqnum);
  put_u32(b.data() + 20, target);
  return b;
}

struct Ret {
  std::uint32_t command, seqnum, devid, direction, ep;
  std::int32_t status;
  std::uint32_t actual_length, start_frame, number_of_packets, error_count;
  Bytes tail;  // bytes 40..47 then any data
  Bytes data;
};

// A message under 48 bytes yields an all-zero Ret, whose status looks like success, so check
// seqnum or a length too.
inline Ret parse_ret(const Bytes& m) {
  Ret r{};
  if (m.size() < 48) return r;
  r.command = get_u32(m.data());
  r.seqnum = get_u32(m.data() + 4);
  r.devid = get_u32(m.data() + 8);
  r.direction = get_u32(m.data() + 12);
  r.ep = get_u32(m.data() + 16);
  r.status = static_cast<std::int32_t>(get_u32(m.data() + 20));
  r.actual_length = get_u32(m.data() + 24);
  r.start_frame = get_u32(m.data() + 28);
  r.number_of_packets = get_u32(m.data() + 32);
  r.error_count = get_u32(m.data() + 36);
  // tail holds just these eight bytes; everything from 48 on goes to data, whatever actual_length
  // says.
  r.tail.assign(m.begin() + 40, m.begin() + 48);
  r.data.assign(m.begin() + 48, m.end());
  return r;
}

// The next message on a channel, or nothing when none came within the time.
inline std::optional<Chunk> receive_for(ChunkChannel ch, std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The completion handler refers to this local, so the function must not return before
  // result.get() does.
  std::promise<std::optional<Chunk>> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      runtime::Runtime::get().executor(),
      [ch, timeout]() mutable -> boost::asio::awaitable<std::optional<Chunk>> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
        // Whichever finishes first cancels the other; index 0 means the receive won.
        auto r = co_await (ch.receive() || timer.async_wait(boost::asio::use_awaitable));
        if (r.index() == 0) co_return std::get<0>(std::move(r));
        co_return std::nullopt;
      },
      [&done](std::exception_ptr, std::optional<Chunk> v) { done.set_value(std::move(v)); });
  return result.get();
}

// One exporter over in-process channels.
struct ExporterSession {
  std::shared_ptr<EmulatedLoopbackDevice> device = std::make_shared<EmulatedLoopbackDevice>("emulated-1");
  ChunkChannel inbound{256};
  ChunkChannel outbound{256};
  std::future<ShareEnd> end;

  explicit ExporterSession(std::string bus_id = "emulated-1", ThreadStarter starter = start_native_thread) {
    std::promise<ShareEnd> promise;
    end = promise.get_future();
    boost::asio::co_spawn(runtime::Runtime::get().executor(),
                          usbip_exporter(std::move(bus_id), device, inbound, outbound, std::move(starter)),
                          [p = std::move(promise)](std::exception_ptr e, ShareEnd r) mutable {
                            if (e) {
                              p.set_exception(e);
                            } else {
                              p.set_value(std::move(r));
                            }
                          });
  }
  void send(Bytes chunk) { inbound.send_blocking(std::move(chunk)); }
  // Waits long enough for a loaded machine; a reply that never comes fails the caller's checks.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return receive_for(outbound, timeout);
  }
  // A timeout gives a zeroed Ret.
  Ret receive_ret() {
    auto m = receive();
    return m ? parse_ret(*m) : Ret{};
  }
  // Takes the import reply off outbound, so the next receive sees the first transfer's reply.
  void import() {
    send(import_request("emulated-1"));
    receive();
  }
  // A timeout leaves the future usable for another call, but a returned result consumes it, so
  // don't call again after that. An exception from the exporter is rethrown here.
  std::optional<ShareEnd> wait_end(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (end.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return end.get();
  }
};

}  // namespace qel::usb::test
