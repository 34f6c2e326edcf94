#include "platform/utf8.hpp"

#include <cstdint>

namespace qel::platform {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid; `*bad` then holds how
// many bytes form the longest prefix of a valid sequence (at least 1), which is replaced by one
// U+FFFD, as Unicode recommends.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* bad) {
  auto byte = [&](std::size_t k) -> unsigned { return static_cast<std::uint8_t>(s[k]); };
  unsigned b0 = byte(i);
  *bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned b = byte(i + k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    *bad = k + 1;
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t bad;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t bad;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace qel::platform
