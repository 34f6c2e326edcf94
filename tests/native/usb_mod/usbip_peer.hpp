/*
 * Builds USB/IP requests as byte vectors and decodes the replies to submits, with integers in
 * big-endian order. Nothing here does I/O: a test sends the vectors through a DaemonConnection and
 * passes what next_binary() gives to parse_ret.
 */
#pragma once
// The daemon's half of USB/IP (the importing client), spoken through a test daemon connection.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "usb_mod/test_daemon.hpp"

namespace qel::usb::test {

using Bytes = std::vector<std::uint8_t>;

// The four bytes from at must already exist, as b is not grown; 0x00010002 becomes 00 01 00 02.
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

inline Bytes devlist_request() { return {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}; }
inline Bytes import_request(std::string_view busid) {
  Bytes b{0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
  // 8 header bytes and a zero-padded 32-byte bus id, which busid must fit with a terminating zero.
  b.resize(40, 0);
  std::copy(busid.begin(), busid.end(), b.begin() + 8);
  return b;
}

// CMD_SUBMIT: direction 0 OUT (data follows), 1 IN.
inline Bytes submit(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep, std::uint32_t length,
                    const Bytes& out = {}, std::array<std::uint8_t, 8> setup = {}) {
  // length is written as given, not taken from out, so an OUT caller keeps the two equal.
  Bytes b(48 + out.size(), 0);
  put32(b, 0, 1);
  put32(b, 4, seqnum);
  put32(b, 8, 0x00010002);
  put32(b, 12, direction);
  put32(b, 16, ep);
  put32(b, 24, length);
  std::copy(setup.begin(), setup.end(), b.begin() + 40);
  std::copy(out.begin(), out.end(), b.begin() + 48);
  return b;
}

struct RetSubmit {
  std::uint32_t command = 0, seqnum = 0;
  std::int32_t status = 0;
  std::uint32_t actual_length = 0;
  Bytes data;
};
inline std::optional<RetSubmit> parse_ret(const std::optional<Bytes>& m) {
  // A timed-out read and a message too short for the 48-byte header both give nothing; the command
  // is not checked.
  if (!m || m->size() < 48) return std::nullopt;
  RetSubmit r;
  r.command = get32(*m, 0);
  r.seqnum = get32(*m, 4);
  r.status = static_cast<std::int32_t>(get32(*m, 20));
  r.actual_length = get32(*m, 24);
  r.data.assign(m->begin() + 48, m->end());
  return r;
}

inline Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // Wraps modulo 256: seed 5 gives 5, 12, 19, and index 36 gives 257, stored as 1.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

}  // namespace qel::usb::test
