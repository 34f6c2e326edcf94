#pragma once
// How an exporter ended; the tunnel passes it on as the share's last state.

#include <string>

namespace qel::usb {

struct ShareEnd {
  enum class Kind { disconnected, unplugged, failed };
  Kind kind = Kind::disconnected;
  std::string reason;  // failed only

  static ShareEnd disconnected() { return {Kind::disconnected, {}}; }
  static ShareEnd unplugged() { return {Kind::unplugged, {}}; }
  static ShareEnd failed(std::string why) { return {Kind::failed, std::move(why)}; }
  bool operator==(const ShareEnd&) const = default;
};

}  // namespace qel::usb
