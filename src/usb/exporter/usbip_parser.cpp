/*
 * Cuts a byte stream that arrives in arbitrary pieces into whole requests. Fed bytes collect in
 * buffer_, and head_ marks where the unread part starts. Each call of next() reads one message
 * from there and moves head_ only once that message is complete, so after NeedMore the same header
 * is simply read again with more behind it. The phase selects the format: operations before the
 * import, submissions and unlinks after it.
 */
#include "usb/exporter/usbip_parser.hpp"

#include <algorithm>
#include <cstring>

namespace qel::usb::usbip {

namespace {

std::string hex4(std::uint16_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xf];
  return s;
}

}  // namespace

// Valid sequences are copied and broken ones replaced, so the result is always valid UTF-8. For
// example E2 82 41 gives one replacement character and then "A".
std::string utf8_lossy(std::span<const std::uint8_t> b) {
  static const char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // The narrowed second byte rules out overlong forms (E0, F0), surrogates (ED) and code
      // points above U+10FFFF (F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const std::uint8_t min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
      if (j >= b.size() || b[j] < min || b[j] > max) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(b.data() + i), j - i);
    } else {
      out += replacement;  // one replacement for the valid prefix that broke off
    }
    // On a failure j stands on the offending byte, which is then examined as a possible start of
    // its own.
    i = j;
  }
  return out;
}

void UsbipParser::feed(std::span<const std::uint8_t> chunk) {
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  } else if (head_ > 0 && head_ >= buffer_.size() / 2) {
    // Keep the buffer to about one incomplete message instead of everything ever received.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

void UsbipParser::feed(std::vector<std::uint8_t>&& chunk) {
  // The chunk can replace the buffer without a copy only when no unread bytes would be lost.
  if (head_ != buffer_.size()) return feed(std::span<const std::uint8_t>(chunk));
  buffer_ = std::move(chunk);
  head_ = 0;
}

void UsbipParser::consume(std::size_t n) {
  head_ += n;
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  }
}

void UsbipParser::clear() {
  // Swapping with an empty vector releases the memory, which buffer_.clear() would keep. The phase
  // is left as it is.
  std::vector<std::uint8_t>().swap(buffer_);
  head_ = 0;
}

ParseStep UsbipParser::next() { return phase_ == Phase::before_import ? next_operation() : next_urb(); }

ParseStep UsbipParser::next_operation() {
  if (buffered() < op_header_size) return NeedMore{};
  const std::uint8_t* p = at();
  const std::uint16_t v = get_u16(p);
  if (v != version) return ParseError{"version " + hex4(v)};
  const std::uint16_t code = get_u16(p + 2);
  if (code == op_req_devlist) {
    consume(op_header_size);
    return Request{DevlistRequest{}};
  }
  if (code == op_req_import) {
    if (buffered() < op_import_request_size) return NeedMore{};
    const std::uint8_t* field = p + op_header_size;
    // The bus id ends at the first zero byte; a field without one is used at its full width.
    const std::uint8_t* end = std::find(field, field + busid_field_size, 0);
    ImportRequest req{utf8_lossy(std::span<const std::uint8_t>(field, end))};
    // Comes after the id has been copied, since field points into the buffer that consume() may
    // empty.
    consume(op_import_request_size);
    return Request{std::move(req)};
  }
  return ParseError{"operation " + hex4(code)};
}

ParseStep UsbipParser::next_urb() {
  if (buffered() < urb_header_size) return NeedMore{};
  const std::uint8_t* p = at();
  const std::uint32_t command = get_u32(p);
  const std::uint32_t seqnum = get_u32(p + 4);
  const std::uint32_t devid = get_u32(p + 8);
  const std::uint32_t direction = get_u32(p + 12);
  const std::uint32_t ep = get_u32(p + 16);
  // Applies to unlinks and unknown commands as well, so it precedes the choice by command.
  if (ep >= 16 || direction >= 2) {
    return ParseError{"endpoint " + std::to_string(ep) + " direction " + std::to_string(direction)};
  }
  if (command == cmd_submit) {
    // Read as signed, so 0xFFFFFFFF becomes -1 and is refused below.
    const auto length = static_cast<std::int32_t>(get_u32(p + 24));
    const auto packets = static_cast<std::int32_t>(get_u32(p + 32));
    // Checked as soon as the header is in, so a bogus length fails at once instead of waiting
    // for bytes that may never come.
    if (length < 0 || length > max_transfer_length) {
      return ParseError{"transfer of " + std::to_string(length) + " bytes"};
    }
    if (packets > max_iso_packets) return ParseError{std::to_string(packets) + " isochronous packets"};
    // Only OUT submissions carry their data; for IN the length just says how much is wanted. An
    // OUT of 512 bytes without packets needs the header plus 512 bytes, the same IN the header
    // alone.
    const std::size_t data = direction == 0 ? static_cast<std::size_t>(length) : 0;
    const std::size_t isos = packets > 0 ? iso_descriptor_size * static_cast<std::size_t>(packets) : 0;
    const std::size_t total = urb_header_size + data + isos;
    if (buffered() < total) return NeedMore{};
    SubmitRequest req;
    req.seqnum = seqnum;
    req.devid = devid;
    req.direction = direction;
    req.ep = ep;
    req.transfer_flags = get_u32(p + 20);
    req.transfer_buffer_length = length;
    req.number_of_packets = packets;
    std::memcpy(req.setup.data(), p + 40, 8);
    // Copied out because p is no longer usable once the message is consumed.
    req.out_data.assign(p + urb_header_size, p + urb_header_size + data);
    consume(total);  // the isochronous descriptors are read past
    return Request{std::move(req)};
  }
  if (command == cmd_unlink) {
    // The last field is the seqnum of the submission to cancel, distinct from the unlink's own.
    UnlinkRequest req{seqnum, devid, direction, ep, get_u32(p + 20)};
    consume(urb_header_size);
    return Request{req};
  }
  return ParseError{"command " + std::to_string(command)};
}

}  // namespace qel::usb::usbip
