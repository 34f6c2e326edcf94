/*
 * Splits a call's JSON text into raw members once, then parses a member when a command asks for
 * it. `ArgReader::value` finds and parses the member, a `read_` function converts it or gives a
 * bare reason, and `fail` wraps that reason with the key and command. Byte arguments first try
 * bytes attached outside the JSON, then the oversized mark, then a direct scan of the text, and
 * last the general parser. An `ArgReader` refers to its `Payload` without owning it, so the
 * payload must outlive it.
 */
#include "lib/args.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <charconv>
#include <cstring>

namespace qel::lib {

namespace json = boost::json;

std::expected<Payload, std::string> Payload::json(std::string text) {
  Payload p;
  p.text_ = std::make_shared<const std::string>(std::move(text));
  // Scans the stored string rather than the parameter, because the members are views into the text
  // and must live as long as the payload.
  auto members = scan_object(*p.text_);
  if (!members) return std::unexpected(members.error());
  p.members_ = std::move(*members);
  return p;
}

Payload Payload::bytes(Bytes raw) {
  Payload p;
  p.raw_ = std::move(raw);
  return p;
}

std::optional<std::string_view> Payload::member(std::string_view key) const {
  // Searching from the back lets the last duplicate win: for {"a":1,"a":2} the member `a` is the
  // text 2. A bytes payload has no members and finds nothing.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

void Payload::attach(std::string key, Bytes bytes) {
  // One slot serves attached bytes and one the oversized mark, and setting either clears the
  // other. A second `attach` replaces the first, whatever its key.
  oversized_.reset();
  attached_.emplace(std::move(key), std::make_shared<const Bytes>(std::move(bytes)));
}

void Payload::attach_oversized(std::string key) {
  attached_.reset();
  oversized_ = std::move(key);
}

bool Payload::oversized(std::string_view key) const { return oversized_ == key; }

const Bytes* Payload::attached(std::string_view key) const {
  // The pointer stays owned by the payload; the caller must copy the bytes to keep them beyond it.
  return attached_ && attached_->first == key ? attached_->second.get() : nullptr;
}

namespace {

std::string float_text(double d) {
  // Fixed notation writes out all the digits: the largest double has 309 before the point, and the
  // tiniest ones need over 320 characters, so 400 is enough.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf, end) : std::to_string(d);
  // Keeps a whole double distinct from an integer in the message: 1000 becomes 1000.0, while 0.5,
  // inf and nan stay as they are.
  if (s.find('.') == std::string::npos && s.find("inf") == std::string::npos && s.find("nan") == std::string::npos) {
    s += ".0";
  }
  return s;
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// Scalars are shown with their value and containers by kind alone, so 300 reads "integer `300`"
// and any array reads "sequence".
std::string describe_unexpected(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return std::string("boolean `") + (v.get_bool() ? "true" : "false") + "`";
    case json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case json::kind::double_: return "floating point `" + float_text(v.get_double()) + "`";
    case json::kind::string: return "string " + debug_string(v.get_string());
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

std::string invalid_type(const json::value& found, std::string_view expected) {
  return "invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const json::value& found, std::string_view expected) {
  return "invalid value: " + describe_unexpected(found) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_text(const json::value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::string(v.get_string());
}

std::expected<bool, std::string> read_bool(const json::value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get_bool();
}

std::expected<std::uint64_t, std::string> read_unsigned(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  // Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so both kinds
  // must be accepted: 5 arrives here as int64. A negative number is a wrong value, but 5.0 is a
  // wrong type.
  if (v.is_int64()) {
    if (v.get_int64() < 0) return std::unexpected(invalid_value(v, "u64"));
    return static_cast<std::uint64_t>(v.get_int64());
  }
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::int64_t, std::string> read_signed(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // Compared as unsigned, before the cast: 9223372036854775807 passes and 9223372036854775808 is
    // refused.
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::unexpected(invalid_type(v, "i64"));
}

std::expected<std::vector<std::string>, std::string> read_text_list(const json::value& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    auto s = read_text(e);
    // The first bad element ends the read, and its reason does not say which position it had.
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::string ArgReader::fail(std::string_view key, std::string_view reason) const {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command_;
  out += "`: ";
  out += reason;
  return out;
}

// Errors from here are already wrapped by `fail`, so callers pass them on unchanged. With
// `optional` false a success always holds a value. A required member that is null is returned as
// JSON null, for the reader to refuse by type; only an absent one is reported as missing.
std::expected<std::optional<json::value>, std::string> ArgReader::value(std::string_view key, bool optional) const {
  if (payload_.is_bytes()) {
    return std::unexpected(fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                         " but the IPC call used a bytes payload"));
  }
  auto raw = payload_.member(key);
  if (!raw) {
    if (optional) return std::optional<json::value>();
    return std::unexpected(fail(key, "command " + command_ + " missing required key " + std::string(key)));
  }
  boost::system::error_code ec;
  json::value v = json::parse(*raw, ec);
  if (ec) return std::unexpected(fail(key, "invalid value: " + ec.message()));
  if (optional && v.is_null()) return std::optional<json::value>();
  return std::optional<json::value>(std::move(v));
}

namespace {
template <class T, class Read>
std::expected<T, std::string> pull(const ArgReader& r, std::expected<std::optional<json::value>, std::string> v,
                                   std::string_view key, Read read) {
  if (!v) return std::unexpected(v.error());
  // The double dereference relies on `v` coming from a call with `optional` false; an absent
  // optional member would leave the inner value empty.
  auto out = read(**v);
  if (!out) return std::unexpected(r.fail(key, out.error()));
  return out;
}
}  // namespace

std::expected<std::string, std::string> ArgReader::text(std::string_view key) const {
  return pull<std::string>(*this, value(key, false), key, read_text);
}

std::expected<std::optional<std::string>, std::string> ArgReader::optional_text(std::string_view key) const {
  auto v = value(key, true);
  if (!v) return std::unexpected(v.error());
  // Absent and null both end here as an empty result, which is why this reader cannot go through
  // `pull`.
  if (!*v) return std::optional<std::string>();
  auto s = read_text(**v);
  if (!s) return std::unexpected(fail(key, s.error()));
  return std::optional<std::string>(std::move(*s));
}

std::expected<bool, std::string> ArgReader::boolean(std::string_view key) const {
  return pull<bool>(*this, value(key, false), key, read_bool);
}

std::expected<std::uint64_t, std::string> ArgReader::unsigned_int(std::string_view key) const {
  return pull<std::uint64_t>(*this, value(key, false), key, read_unsigned);
}

std::expected<std::int64_t, std::string> ArgReader::signed_int(std::string_view key) const {
  return pull<std::int64_t>(*this, value(key, false), key, read_signed);
}

std::expected<std::optional<std::int64_t>, std::string> ArgReader::optional_signed(std::string_view key) const {
  auto v = value(key, true);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::int64_t>();
  auto n = read_signed(**v);
  if (!n) return std::unexpected(fail(key, n.error()));
  return std::optional<std::int64_t>(*n);
}

std::expected<std::vector<std::string>, std::string> ArgReader::text_list(std::string_view key) const {
  return pull<std::vector<std::string>>(*this, value(key, false), key, read_text_list);
}

namespace {

// The common case read straight from the text: '[' then integers 0-255 separated by commas.
// Anything else returns nothing and the general reader produces the exact error.
std::optional<Bytes> fast_bytes(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (p < end && blank(*p)) ++p;
  if (p == end || *p != '[') return std::nullopt;
  ++p;
  // Sizes the result in one allocation: [1,2,3] has two commas, so room for three bytes.
  std::size_t commas = static_cast<std::size_t>(std::count(p, end, ','));
  Bytes out;
  out.reserve(commas + 1);
  while (p < end && blank(*p)) ++p;
  // The empty array is handled apart because the loop insists on a digit after '[' and after each
  // comma, which also turns away [1,].
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      while (p < end && blank(*p)) ++p;
      if (p == end || *p < '0' || *p > '9') return std::nullopt;
      unsigned n = static_cast<unsigned>(*p++ - '0');
      if (n == 0 && p < end && *p >= '0' && *p <= '9') return std::nullopt;  // leading zero: not JSON
      while (p < end && *p >= '0' && *p <= '9') {
        n = n * 10 + static_cast<unsigned>(*p++ - '0');
        // Tested after every digit, so `n` never exceeds 2559 and cannot overflow however long the
        // number is: 256 goes 2, 25, 256 and stops.
        if (n > 255) return std::nullopt;
      }
      if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(n));
      while (p < end && blank(*p)) ++p;
      if (p == end) return std::nullopt;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == ']') {
        ++p;
        break;
      }
      return std::nullopt;
    }
  }
  while (p < end && blank(*p)) ++p;
  // Text after the closing bracket also goes to the general reader.
  if (p != end) return std::nullopt;
  return out;
}

}  // namespace

std::expected<Bytes, std::string> ArgReader::bytes(std::string_view key) const {
  // Attached bytes win over a JSON member of the same name, and are copied because the payload
  // keeps its own.
  if (const Bytes* attached = payload_.attached(key)) return *attached;
  // Made only when asked for, and let go with the command's refusal.
  if (payload_.oversized(key)) return Bytes(max_bytes_argument + 1);
  if (!payload_.is_bytes()) {
    if (auto raw = payload_.member(key)) {
      if (auto fast = fast_bytes(*raw)) return std::move(*fast);
    }
  }
  // Reached when the quick scan gave up, or for a missing key or a bytes payload. It accepts the
  // same arrays but names the culprit: [1,300] fails with "invalid value: integer `300`, expected
  // u8".
  return pull<Bytes>(*this, value(key, false), key, [](const json::value& v) -> std::expected<Bytes, std::string> {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    Bytes out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
      if (e.is_int64() || e.is_uint64()) {
        // The range is checked in the element's own kind, so the narrowing cast below cannot
        // change the value.
        bool fits = e.is_int64() ? (e.get_int64() >= 0 && e.get_int64() <= 255) : e.get_uint64() <= 255;
        if (!fits) return std::unexpected(invalid_value(e, "u8"));
        out.push_back(static_cast<std::uint8_t>(e.is_int64() ? e.get_int64() : static_cast<std::int64_t>(e.get_uint64())));
      } else {
        return std::unexpected(invalid_type(e, "u8"));
      }
    }
    return out;
  });
}

}  // namespace qel::lib
