/*
 * Parses a state message with Boost.JSON's basic_parser, without building a document tree. The
 * parser calls StateHandler as it reads; the handler tracks the nesting depth and stores only
 * values directly inside the top-level object or array. An object is matched by key, an array by
 * position. parse_state_message then checks the outcome and yields nullopt unless the input is one
 * complete document with text in the first two fields and text, null or nothing in the other two.
 */
#include "usb/mod/state_message.hpp"

#include <array>
#include <boost/json/basic_parser_impl.hpp>

namespace qel::usb {

namespace json = boost::json;

namespace {

// One of the four fields as the document gave it.
struct Field {
  // absent and null both end as an empty optional for the last two fields; other is a value of a
  // wrong type and makes the message invalid.
  enum class Kind { absent, null, text, other };
  Kind kind = Kind::absent;
  std::string text;
};

// The order is also that of the items in the array form: ["x", "y", null, "z"] gives t, state, no
// reason and localBusId.
enum FieldIndex : int { f_t = 0, f_state, f_reason, f_local_bus_id, field_count };

// Collects the four fields from the top level of the document; anything nested is only skipped.
// A repeated field stops the parse, since the message is invalid whatever follows.
class StateHandler {
 public:
  // basic_parser requires these four limits of its handler; the largest size_t means no limit in
  // practice.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  std::array<Field, field_count> fields;
  bool top_is_array = false;
  bool top_is_object = false;
  std::size_t array_items = 0;
  bool duplicate = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_array_begin(json::error_code&) {
    if (depth_ == 0) {
      top_is_array = true;
    } else {
      // Reported before depth_ grows, so the container counts as one value at its parent's depth.
      value(Field::Kind::other);
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_object_begin(json::error_code&) {
    if (depth_ == 0) {
      top_is_object = true;
    } else {
      value(Field::Kind::other);
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  // The parser may hand over a key in pieces; on_key gets the last one and completes the text.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    // An unknown key leaves -1, so its value is dropped and repeating it is allowed.
    current_ = -1;
    if (key_ == "t") current_ = f_t;
    else if (key_ == "state") current_ = f_state;
    else if (key_ == "reason") current_ = f_reason;
    else if (key_ == "localBusId") current_ = f_local_bus_id;
    key_.clear();
    if (current_ >= 0 && seen_[current_]) {
      duplicate = true;
      ec = json::error::syntax;  // stop here: the message is invalid
      return false;
    }
    if (current_ >= 0) seen_[current_] = true;
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    text_.append(s.data(), s.size());
    value(Field::Kind::text);
    // Cleared for the next string, which appends to the same buffer.
    text_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(Field::Kind::other); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(Field::Kind::other); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(Field::Kind::other); }
  bool on_bool(bool, json::error_code&) { return scalar(Field::Kind::other); }
  bool on_null(json::error_code&) { return scalar(Field::Kind::null); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool scalar(Field::Kind kind) {
    if (depth_ == 1) value(kind);
    return true;
  }
  // A value that begins at depth 1 (directly inside the top-level object or array).
  void value(Field::Kind kind) {
    if (depth_ != 1) return;
    int index = current_;
    if (top_is_array) {
      // Items past the fourth are stored nowhere but still counted, so that the length check
      // rejects the array.
      index = array_items < field_count ? static_cast<int>(array_items) : -1;
      ++array_items;
    }
    current_ = -1;
    if (index < 0) return;
    fields[index].kind = kind;
    if (kind == Field::Kind::text) fields[index].text = text_;
  }

  std::size_t depth_ = 0;
  int current_ = -1;
  std::array<bool, field_count> seen_{};
  std::string key_;
  std::string text_;
};

bool only_whitespace(std::string_view rest) {
  return rest.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

std::optional<StateMessage> parse_state_message(std::string_view text) {
  json::basic_parser<StateHandler> parser(json::parse_options{});
  json::error_code ec;
  // false says that no more input follows, so a cut-off document is an error rather than a pause.
  // `used` is where the parser stopped; anything but whitespace after it is rejected.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done()) return std::nullopt;
  if (!only_whitespace(text.substr(used))) return std::nullopt;

  const StateHandler& h = parser.handler();
  if (h.duplicate) return std::nullopt;
  if (!h.top_is_object && !h.top_is_array) return std::nullopt;
  // The array form needs all four items, with null for an unused one, while an object may leave
  // out reason and localBusId.
  if (h.top_is_array && h.array_items != field_count) return std::nullopt;

  const auto& f = h.fields;
  if (f[f_t].kind != Field::Kind::text || f[f_state].kind != Field::Kind::text) return std::nullopt;
  auto optional_text = [](const Field& field, std::optional<std::string>& out) {
    switch (field.kind) {
      case Field::Kind::absent:
      case Field::Kind::null: out.reset(); return true;
      case Field::Kind::text: out = field.text; return true;
      case Field::Kind::other: return false;
    }
    return false;
  };
  StateMessage message{f[f_t].text, f[f_state].text, std::nullopt, std::nullopt};
  if (!optional_text(f[f_reason], message.reason)) return std::nullopt;
  if (!optional_text(f[f_local_bus_id], message.localBusId)) return std::nullopt;
  return message;
}

}  // namespace qel::usb
