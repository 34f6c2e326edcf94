#include "usb/mod/usb_share_event.hpp"

namespace qel::usb {

namespace {
boost::json::value text_or_null(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return boost::json::value(*s);
}
}  // namespace

boost::json::object UsbShareEvent::to_json() const {
  boost::json::object o;
  o["sessionId"] = sessionId;
  o["state"] = state;
  o["reason"] = text_or_null(reason);
  o["localBusId"] = text_or_null(localBusId);
  return o;
}

void emit_usb_share_event(lib::AppHandle& app, const UsbShareEvent& event) {
  try {
    app.emit(usb_share_event_name, event.to_json());
  } catch (const std::exception&) {
    // The page may be gone (a reload, the window closing); the share goes on or ends regardless.
  }
}

}  // namespace qel::usb
