/*
 * Walks JSON text with a single forward cursor and checks its structure without building the
 * values. The scanner's methods share the position `i`: each starts at its token, leaves `i` just
 * past it on success, and on failure writes an error with the offset and returns false, which ends
 * the whole scan. Arrays and objects recurse through `value`. The object splitter drives the same
 * scanner over the top level itself, so that it can note where each key and value begins and ends.
 */
#include "lib/json_scan.hpp"

#include <boost/json/parse.hpp>

namespace qel::lib {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Scanner {
  std::string_view s;
  std::size_t i = 0;
  int depth = 0;

  void skip_blanks() {
    while (i < s.size() && is_blank(s[i])) ++i;
  }
  bool fail(std::string& err, const char* what) {
    err = std::string(what) + " at offset " + std::to_string(i);
    return false;
  }
  bool string(std::string& err) {
    // s[i] == '"'
    ++i;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\') {
        // Skips the escaped character along with the backslash, so `\"` does not end the string. A
        // backslash as the last character moves `i` past the end, which stops the loop and reports
        // an unterminated string.
        i += 2;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail(err, "control character in string");
      ++i;
    }
    return fail(err, "unterminated string");
  }
  bool literal(std::string_view word, std::string& err) {
    if (s.substr(i, word.size()) != word) return fail(err, "invalid literal");
    i += word.size();
    return true;
  }
  bool number(std::string& err) {
    std::size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    std::size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return fail(err, "invalid number");
    // A lone zero is fine, also as `-0` or `0.5`; `01` gives two digits starting with zero and is
    // refused.
    if (s[digits] == '0' && i - digits > 1) return fail(err, "leading zero in number");
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t frac = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == frac) return fail(err, "invalid number");
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      std::size_t exp = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == exp) return fail(err, "invalid number");
    }
    return i > start;
  }
  bool value(std::string& err) {
    skip_blanks();
    if (i >= s.size()) return fail(err, "unexpected end");
    char c = s[i];
    if (c == '"') return string(err);
    if (c == '{' || c == '[') {
      // Bounds the recursion, and with it the stack used by hostile or broken input: 256 open
      // brackets pass, the 257th fails. Both successful exits must lower `depth` again, or
      // siblings would count as nesting.
      if (++depth > 256) return fail(err, "nesting too deep");
      char close = c == '{' ? '}' : ']';
      ++i;
      skip_blanks();
      if (i < s.size() && s[i] == close) {
        ++i;
        --depth;
        return true;
      }
      for (;;) {
        if (c == '{') {
          skip_blanks();
          if (i >= s.size() || s[i] != '"') return fail(err, "expected a key");
          if (!string(err)) return false;
          skip_blanks();
          if (i >= s.size() || s[i] != ':') return fail(err, "expected ':'");
          ++i;
        }
        if (!value(err)) return false;
        skip_blanks();
        if (i >= s.size()) return fail(err, "unexpected end");
        if (s[i] == ',') {
          ++i;
          continue;
        }
        if (s[i] == close) {
          ++i;
          --depth;
          return true;
        }
        return fail(err, "expected ',' or a closing bracket");
      }
    }
    if (c == 't') return literal("true", err);
    if (c == 'f') return literal("false", err);
    if (c == 'n') return literal("null", err);
    // Everything else must be a number, so a stray character such as `x` is reported as "invalid
    // number".
    return number(err);
  }
};

}  // namespace

// Stops right after the first value and ignores what follows: `12,3` gives 2.
std::expected<std::size_t, std::string> scan_value(std::string_view text) {
  Scanner sc{text};
  std::string err;
  if (!sc.value(err)) return std::unexpected(err);
  return sc.i;
}

std::expected<std::vector<JsonMember>, std::string> scan_object(std::string_view text) {
  Scanner sc{text};
  std::string err;
  sc.skip_blanks();
  std::vector<JsonMember> members;
  if (sc.i < text.size() && text[sc.i] == '{') {
    ++sc.i;
    sc.skip_blanks();
    if (sc.i < text.size() && text[sc.i] == '}') {
      ++sc.i;
    } else {
      for (;;) {
        sc.skip_blanks();
        if (sc.i >= text.size() || text[sc.i] != '"') return std::unexpected("expected a key at offset " + std::to_string(sc.i));
        std::size_t key_start = sc.i;
        if (!sc.string(err)) return std::unexpected(err);
        std::string_view raw_key = text.substr(key_start, sc.i - key_start);
        std::string key;
        // Without a backslash the key is just the text between its quotes; only escaped keys pay
        // for the real parser, which gets the quotes too because it needs a complete JSON string.
        if (raw_key.find('\\') == std::string_view::npos) {
          key = std::string(raw_key.substr(1, raw_key.size() - 2));
        } else {
          boost::system::error_code ec;
          auto v = boost::json::parse(raw_key, ec);
          if (ec || !v.is_string()) return std::unexpected("invalid key at offset " + std::to_string(key_start));
          key = std::string(v.as_string());
        }
        sc.skip_blanks();
        if (sc.i >= text.size() || text[sc.i] != ':') return std::unexpected("expected ':' at offset " + std::to_string(sc.i));
        ++sc.i;
        sc.skip_blanks();
        std::size_t value_start = sc.i;
        if (!sc.value(err)) return std::unexpected(err);
        // The value is a view into `text`, so the caller must keep that text alive as long as the
        // members. For `{"a": 12}` the value starts at 6 and the scan stops at 8, giving `12`.
        // Repeated keys are all kept.
        members.push_back({std::move(key), text.substr(value_start, sc.i - value_start)});
        sc.skip_blanks();
        if (sc.i < text.size() && text[sc.i] == ',') {
          // The loop then demands another key, so a comma before the closing brace is an error.
          ++sc.i;
          continue;
        }
        if (sc.i < text.size() && text[sc.i] == '}') {
          ++sc.i;
          break;
        }
        return std::unexpected("expected ',' or '}' at offset " + std::to_string(sc.i));
      }
    }
  } else if (!sc.value(err)) {
    return std::unexpected(err);
  }
  sc.skip_blanks();
  // Applies to non-objects as well: `[1] x` fails, while `[1]` returns an empty list.
  if (sc.i != text.size()) return std::unexpected("trailing characters at offset " + std::to_string(sc.i));
  return members;
}

}  // namespace qel::lib
