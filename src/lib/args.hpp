#pragma once
// Pulls a command's arguments out of the page's call by key. Every failure is one text that
// names the key and the command, the way the front end expects to read it.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/json_scan.hpp"

namespace qel::lib {

using Bytes = std::vector<std::uint8_t>;

// The most bytes any command takes as an argument (a transfer's chunk), and the refusal of more.
// Every command that takes bytes refuses more itself, in the order of its own checks. The bridge
// reads no more than one byte past this limit, and keeps none of it: such an argument reaches the
// command as one byte too many (see `Payload::attach_oversized`), so that the command still
// answers as it would have.
inline constexpr std::uint64_t max_bytes_argument = 4 * 1024 * 1024;
inline constexpr std::string_view bytes_argument_too_large = "Chunk too large";

// What the page sent: a JSON object of named arguments (kept as text), or raw bytes.
struct Payload {
  static std::expected<Payload, std::string> json(std::string text);
  static Payload bytes(Bytes raw);

  bool is_bytes() const { return raw_.has_value(); }
  // The raw text of the member named `key` (the last one, if the key repeats).
  std::optional<std::string_view> member(std::string_view key) const;
  // Gives the member `key` the value `bytes`, as if the JSON had held them as an array of byte
  // values: how the shell hands over bytes that came without a detour through text.
  void attach(std::string key, Bytes bytes);
  // Marks the member `key` as bytes that were more than any command takes and were left unread:
  // it reads as `max_bytes_argument` + 1 zero bytes, which the command refuses as too large
  // once its earlier checks have passed.
  void attach_oversized(std::string key);
  const Bytes* attached(std::string_view key) const;
  bool oversized(std::string_view key) const;

 private:
  // Held on the heap so that moving the payload keeps the members' views valid.
  std::shared_ptr<const std::string> text_;
  std::vector<JsonMember> members_;
  std::optional<Bytes> raw_;
  std::optional<std::pair<std::string, std::shared_ptr<const Bytes>>> attached_;
  std::optional<std::string> oversized_;
};

// serde-style descriptions used in type errors.
std::string describe_unexpected(const boost::json::value& v);
std::string invalid_type(const boost::json::value& found, std::string_view expected);
std::string invalid_value(const boost::json::value& found, std::string_view expected);

class ArgReader {
 public:
  ArgReader(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::uint64_t, std::string> unsigned_int(std::string_view key) const;
  std::expected<std::int64_t, std::string> signed_int(std::string_view key) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_signed(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const;
  std::expected<Bytes, std::string> bytes(std::string_view key) const;

  // A record or any other JSON value, for readers of named records. `read` turns the value
  // into T or returns the reason (beginning "invalid type: " or "invalid value: ", or
  // "missing field `name`").
  template <class T, class Read>
  std::expected<T, std::string> record(std::string_view key, Read read) const {
    auto v = value(key, false);
    if (!v) return std::unexpected(v.error());
    auto r = read(**v);
    if (!r) return std::unexpected(fail(key, r.error()));
    return r;
  }

  // The full failure text for `key` with the given reason.
  std::string fail(std::string_view key, std::string_view reason) const;
  std::string_view command() const { return command_; }

 private:
  // The parsed member; nothing for an absent (or, when `optional`, null) optional member.
  std::expected<std::optional<boost::json::value>, std::string> value(std::string_view key, bool optional) const;

  std::string command_;
  const Payload& payload_;
};

// Readers of single JSON values with serde's texts, for record readers.
std::expected<std::string, std::string> read_text(const boost::json::value& v);
std::expected<std::int64_t, std::string> read_signed(const boost::json::value& v);
std::expected<std::uint64_t, std::string> read_unsigned(const boost::json::value& v);
std::expected<bool, std::string> read_bool(const boost::json::value& v);
std::expected<std::vector<std::string>, std::string> read_text_list(const boost::json::value& v);

}  // namespace qel::lib
