/*
 * Walks a byte string one character at a time; the strict check stops at the first malformed byte,
 * while the lossy copy replaces it and goes on.
 */
#include "credentials/text.hpp"

#include <cstdint>

namespace qel::credentials {

namespace {

// Length of the well-formed character at `i`, or 0 when the byte there does not begin one.
std::size_t char_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t len = 0;
  std::uint32_t cp = 0, min = 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
  // below its minimum 0x800, and ED A0 80 gives 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = char_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = char_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Advancing a single byte keeps valid text after a broken sequence: E2 82 41 becomes two
      // replacement characters and then "A".
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace qel::credentials
