#include <glib.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "proxy/system_proxy.hpp"

namespace qel::proxy {

namespace {

// Unicode's White_Space property, which is what "trimmed" means for these values.
bool is_white_space(gunichar c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  // Walks whole characters so that a multi-byte blank is removed and nothing else is cut.
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (begin < end) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr || !is_white_space(g_utf8_get_char(last))) break;
    end = last;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

// A variable that is missing or not valid UTF-8 counts as not set.
std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  if (!g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr)) return std::nullopt;
  return v;
}

}  // namespace

void read_environment(SystemProxy& proxy) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (auto v = variable(name); v && !trim(*v).empty()) proxy.enabled = true;
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    auto v = variable(name);
    if (!v) continue;
    std::string_view rest = *v;
    while (true) {
      auto comma = rest.find(',');
      auto piece = trim(rest.substr(0, comma));
      if (!piece.empty()) proxy.bypass.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

}  // namespace qel::proxy
