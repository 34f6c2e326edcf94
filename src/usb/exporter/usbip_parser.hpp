#pragma once
// Cuts the client's byte stream into USB/IP requests. Message boundaries need not match the
// chunks the stream arrives in: a message may be split anywhere, and a chunk may hold several.
//
// Kept within C++20 so that the protocol fuzzer (built with clang) compiles it as it is.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "usb/exporter/usbip_wire.hpp"

namespace qel::usb::usbip {

struct DevlistRequest {};

struct ImportRequest {
  std::string busid;  // up to the field's first zero byte, invalid UTF-8 replaced by U+FFFD
};

struct SubmitRequest {
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t direction = 0;
  std::uint32_t ep = 0;
  std::uint32_t transfer_flags = 0;
  std::int32_t transfer_buffer_length = 0;
  std::int32_t number_of_packets = 0;
  SetupPacket setup{};
  Bytes out_data;  // direction 0 only
};

struct UnlinkRequest {
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t direction = 0;
  std::uint32_t ep = 0;
  std::uint32_t unlink_seqnum = 0;
};

using Request = std::variant<DevlistRequest, ImportRequest, SubmitRequest, UnlinkRequest>;

// A protocol error; its text follows "USB/IP: " in the share's failure reason.
struct ParseError {
  std::string text;
};

struct NeedMore {};

using ParseStep = std::variant<NeedMore, Request, ParseError>;

enum class Phase { before_import, after_import };

class UsbipParser {
 public:
  void feed(std::span<const std::uint8_t> chunk);
  // The same, taking the chunk over: with nothing left from earlier chunks it becomes the buffer
  // instead of being copied into it.
  void feed(std::vector<std::uint8_t>&& chunk);
  // The next complete request (its bytes consumed), NeedMore, or the error that ends the stream.
  ParseStep next();
  void set_phase(Phase p) { phase_ = p; }
  Phase phase() const { return phase_; }
  std::size_t buffered() const { return buffer_.size() - head_; }
  void clear();

 private:
  ParseStep next_operation();
  ParseStep next_urb();
  const std::uint8_t* at() const { return buffer_.data() + head_; }
  void consume(std::size_t n);

  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;  // bytes at the front already parsed
  Phase phase_ = Phase::before_import;
};

// UTF-8 with each invalid sequence replaced by U+FFFD (maximal subparts, as Unicode recommends).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace qel::usb::usbip
