#pragma once
// The daemon's state messages, sent in the tunnel's Text frames.

#include <optional>
#include <string>
#include <string_view>

namespace qel::usb {

struct StateMessage {
  std::string t;
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> localBusId;
};

// Reads a JSON object with the keys t, state, reason and localBusId (other keys ignored), or an
// array of exactly those four values. A repeated key, a value of the wrong type, a missing t or
// state, or anything but whitespace after the value makes the text no state message at all.
std::optional<StateMessage> parse_state_message(std::string_view text);

}  // namespace qel::usb
