#pragma once
// The "usb-share" event: the only way the native side tells the page about a running share.

#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "lib/app_handle.hpp"

namespace qel::usb {

inline constexpr const char* usb_share_event_name = "usb-share";

struct UsbShareEvent {
  std::string sessionId;
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> localBusId;

  // Always the four keys, in this order, null where there is nothing.
  boost::json::object to_json() const;
};

// Emits the event to every listener; a failure to deliver it is ignored.
void emit_usb_share_event(lib::AppHandle& app, const UsbShareEvent& event);

}  // namespace qel::usb
