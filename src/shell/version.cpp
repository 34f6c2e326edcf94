/*
 * Parses version text strictly, giving nothing for malformed input, and orders the results by
 * semantic versioning precedence. The comparison relies on the parser having refused empty
 * identifiers and numbers with leading zeros.
 */
#include "shell/version.hpp"

#include <charconv>
#include <tuple>

namespace qel::shell {

namespace {

bool numeric(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

std::optional<std::uint64_t> number(std::string_view s) {
  // No leading zeros, as the rules require.
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits beyond the 64-bit range make `from_chars` report an error, so such a number is refused,
  // not wrapped.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// "v1.2.3-beta.2+build" gives 1, 2, 3 and the identifiers "beta" and "2". The build part is cut
// first because it may contain a dash: "1.2.3+a-b" is a release.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text, pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    auto id = pre.substr(0, dot);
    if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                          std::string_view::npos)
      return std::nullopt;
    if (numeric(id) && !number(id)) return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // A trailing dot, as in "beta.", would otherwise end the loop as if the list were complete.
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  // A release ranks above its pre-releases.
  if (pre.empty() && o.pre.empty()) return std::strong_ordering::equal;
  if (pre.empty()) return std::strong_ordering::greater;
  if (o.pre.empty()) return std::strong_ordering::less;
  for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    const auto &a = pre[i], &b = o.pre[i];
    bool an = numeric(a), bn = numeric(b);
    if (an && bn) {
      // Without leading zeros the longer number is the larger: "10" ranks above "9", which
      // comparing text would reverse.
      if (a.size() != b.size()) return a.size() <=> b.size();
      if (auto c = a.compare(b); c != 0) return c <=> 0;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a.compare(b); c != 0) {
      return c <=> 0;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return pre.size() <=> o.pre.size();
}

}  // namespace qel::shell
