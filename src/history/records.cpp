/*
 * Converts between the front end's JSON and the history records. Each incoming record type is
 * described by a table of fields, every one pairing a key with a setter built by `into`, and
 * read_record applies such a table to an object or an array. The first failure ends the reading
 * and its text is passed up unchanged. In the other direction to_json builds the answer for a
 * loaded page.
 */
#include "history/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <array>
#include <functional>
#include <string_view>

#include "lib/args.hpp"

namespace qel::history {

namespace json = boost::json;

namespace {

using Reason = std::expected<void, std::string>;

// One field of a record: its key and how to read its value into the record.
template <class Record>
struct Field {
  std::string_view key;
  std::function<Reason(const json::value&, Record&)> read;
  bool optional = false;  // absent counts as none
};

// `name` is used only in error texts. The order of `fields` is part of the format, because the
// array form assigns values by position; reordering a table would change what such input means.
template <class Record, std::size_t N>
std::expected<Record, std::string> read_record(const json::value& v, std::string_view name,
                                               const std::array<Field<Record>, N>& fields) {
  Record record;
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& [key, value] : v.get_object()) {
      for (std::size_t i = 0; i < N; ++i) {
        // A key that matches no field is ignored, so extra keys do not fail the record.
        if (key != fields[i].key) continue;
        if (auto r = fields[i].read(value, record); !r) return std::unexpected(r.error());
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      // Checked after all keys were read, so a bad value is reported before a missing field. An
      // optional field that is absent keeps the record's default.
      if (!seen[i] && !fields[i].optional) {
        return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
      }
    }
    return record;
  }
  if (v.is_array()) {
    const auto& values = v.get_array();
    for (std::size_t i = 0; i < N; ++i) {
      // The array form has no optional fields: a turn without a cursor still needs a null in that
      // place. Two values for a three-field conversation are read first, then index 2 equals the
      // size and gives "invalid length 2".
      if (i == values.size()) {
        return std::unexpected("invalid length " + std::to_string(i) + ", expected " + std::string(name) + " with " +
                               std::to_string(N) + " elements");
      }
      if (auto r = fields[i].read(values[i], record); !r) return std::unexpected(r.error());
    }
    if (values.size() > N) {
      return std::unexpected("invalid length " + std::to_string(values.size()) + ", expected fewer elements in array");
    }
    return record;
  }
  return std::unexpected(lib::invalid_type(v, name));
}

// Adapts a value reader to a field setter.
template <class Record, class T, class Read>
std::function<Reason(const json::value&, Record&)> into(T Record::*member, Read read) {
  // Captures the member pointer and reader by value, so the setter can live on in the static field
  // tables. The member is assigned only when the value was read successfully.
  return [member, read](const json::value& v, Record& r) -> Reason {
    auto value = read(v);
    if (!value) return std::unexpected(value.error());
    r.*member = std::move(*value);
    return {};
  };
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const json::value& v) {
  // An explicit null means the same as an absent key: no cursor.
  if (v.is_null()) return std::optional<std::string>();
  auto s = lib::read_text(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

}  // namespace

std::expected<Conversation, std::string> read_conversation(const json::value& v) {
  static const std::array<Field<Conversation>, 3> fields{{
      {"id", into(&Conversation::id, lib::read_text)},
      {"session", into(&Conversation::session, lib::read_text)},
      {"syncRev", into(&Conversation::sync_rev, lib::read_signed)},
  }};
  return read_record(v, "struct Conversation", fields);
}

std::expected<Turn, std::string> read_turn(const json::value& v) {
  static const std::array<Field<Turn>, 5> fields{{
      {"id", into(&Turn::id, lib::read_text)},
      {"seq", into(&Turn::seq, lib::read_signed)},
      {"rev", into(&Turn::rev, lib::read_signed)},
      {"cursor", into(&Turn::cursor, read_optional_text), true},
      {"data", into(&Turn::data, lib::read_text)},
  }};
  return read_record(v, "struct Turn", fields);
}

std::expected<std::vector<Turn>, std::string> read_turns(const json::value& v) {
  if (!v.is_array()) return std::unexpected(lib::invalid_type(v, "a sequence"));
  std::vector<Turn> turns;
  turns.reserve(v.get_array().size());
  // One bad turn rejects the whole list, so a save never starts with part of its turns. An empty
  // array is valid and gives no turns.
  for (const auto& element : v.get_array()) {
    auto turn = read_turn(element);
    if (!turn) return std::unexpected(turn.error());
    turns.push_back(std::move(*turn));
  }
  return turns;
}

json::value to_json(const HistoryPage& page) {
  json::array turns;
  turns.reserve(page.turns.size());
  for (const auto& t : page.turns) {
    json::object o;
    o["seq"] = t.seq;
    o["data"] = t.data;
    turns.push_back(std::move(o));
  }
  json::object o;
  o["session"] = page.session;
  o["syncRev"] = page.sync_rev;
  // `oldest` and `cursor` are always present, as null when empty, so the front end sees the same
  // keys for every page. Keys keep the order in which they are inserted here.
  o["oldest"] = page.oldest ? json::value(*page.oldest) : json::value(nullptr);
  o["cursor"] = page.cursor ? json::value(*page.cursor) : json::value(nullptr);
  o["turns"] = std::move(turns);
  return o;
}

}  // namespace qel::history
