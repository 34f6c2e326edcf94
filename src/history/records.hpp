#pragma once
// The records exchanged with the front end. Conversation and turn contents travel as opaque JSON
// texts that the native side stores and returns without parsing them.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qel::history {

struct Conversation {
  std::string id;
  std::string session;
  std::int64_t sync_rev = 0;
};

struct Turn {
  std::string id;
  std::int64_t seq = 0;
  std::int64_t rev = 0;
  std::optional<std::string> cursor;
  std::string data;
};

struct PageTurn {
  std::int64_t seq = 0;
  std::string data;
};

struct HistoryPage {
  std::string session;
  std::int64_t sync_rev = 0;
  std::optional<std::int64_t> oldest;
  std::optional<std::string> cursor;
  std::vector<PageTurn> turns;  // ascending seq
};

// Readers of a JSON object with named keys, or an array of the values in key order; failures
// use the JSON reader's texts ("missing field `id`", "invalid length 2, expected struct
// Conversation with 3 elements").
std::expected<Conversation, std::string> read_conversation(const boost::json::value& v);
std::expected<Turn, std::string> read_turn(const boost::json::value& v);
std::expected<std::vector<Turn>, std::string> read_turns(const boost::json::value& v);

// {session, syncRev, oldest, cursor, turns: [{seq, data}]} in this key order.
boost::json::value to_json(const HistoryPage& page);

}  // namespace qel::history
