#pragma once
// Listeners that pages registered with "plugin:event|listen". Main thread only: emissions from
// other threads are carried to the main thread before they read the table.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::shell {

class EventBus {
 public:
  // Registers the page callback `handler` for `event`; answers the listener id.
  std::uint32_t listen(std::string event, std::uint32_t handler);
  // Removes the listener; false when there is no such listener of that event.
  bool unlisten(std::string_view event, std::uint32_t id);
  // The page was replaced: its callbacks are gone.
  void clear() { listeners_.clear(); }
  std::size_t size() const { return listeners_.size(); }

  // The script that hands `payload_json` to every listener of `event` as {event, id, payload};
  // empty when nobody listens.
  std::string delivery_script(std::string_view event, std::string_view payload_json) const;

 private:
  struct Listener {
    std::string event;
    std::uint32_t id;
    std::uint32_t handler;
  };
  std::vector<Listener> listeners_;
  std::uint32_t next_id_ = 0;
};

// Script that calls the page callback `id` with the JSON value `json`.
std::string callback_script(std::uint32_t id, std::string_view json);

}  // namespace qel::shell
