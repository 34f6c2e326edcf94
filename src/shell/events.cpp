/*
 * Keeps the table of page callbacks that wait for events and builds the JavaScript that calls
 * them; running the returned script is left to the caller. Listeners are appended and scanned in
 * order, so they are called in the order they registered.
 */
#include "shell/events.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace qel::shell {

namespace {
// Serialized as a JSON string, so quotes in an event name stay inside the script's literal.
std::string quoted(std::string_view text) { return boost::json::serialize(boost::json::value(boost::json::string(text))); }
}  // namespace

std::uint32_t EventBus::listen(std::string event, std::uint32_t handler) {
  // The first id is 1, and clear() does not reset the counter, so a replaced page's ids are not
  // soon reused.
  std::uint32_t id = ++next_id_;
  listeners_.push_back({std::move(event), id, handler});
  return id;
}

bool EventBus::unlisten(std::string_view event, std::uint32_t id) {
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const Listener& l) { return l.id == id && l.event == event; });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

std::string EventBus::delivery_script(std::string_view event, std::string_view payload_json) const {
  std::string calls;
  std::string name = quoted(event);
  for (const auto& l : listeners_) {
    if (l.event != event) continue;
    calls += "c(" + std::to_string(l.handler) + ",{event:" + name + ",id:" + std::to_string(l.id) + ",payload:p});";
  }
  if (calls.empty()) return {};
  // The payload is written once, however many listeners there are.
  std::string script = "(function(p){var c=window.__QEL_IPC__.callback;";
  script += calls;
  script += "})(";
  // Inserted as it stands, so it must already be valid JSON.
  script += payload_json;
  script += ");";
  return script;
}

std::string callback_script(std::uint32_t id, std::string_view json) {
  std::string script = "window.__QEL_IPC__.callback(" + std::to_string(id) + ",";
  script += json;
  script += ");";
  return script;
}

}  // namespace qel::shell
