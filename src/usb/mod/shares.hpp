#pragma once
// The registry of running USB shares, keyed by the daemon's share session id. It is the only
// state the usb_* commands and the share session tasks have in common; every use takes its lock
// for one short step and never waits, opens a device or does input or output while holding it.

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/signal.hpp"

namespace qel::usb {

// The sending end of a share's stop signal. Firing it, or dropping it unfired, makes the share's
// signal ready: an entry that leaves the registry stops its share either way.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<runtime::Signal> signal) : signal_(std::move(signal)) {}
  StopSender(StopSender&& other) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      fire();
      signal_ = std::move(other.signal_);
    }
    return *this;
  }
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { fire(); }

  void fire() {
    if (auto s = std::exchange(signal_, nullptr)) s->fire();
  }

 private:
  std::shared_ptr<runtime::Signal> signal_;
};

// A new stop signal: the sender goes into the share's entry, the signal itself to the session.
struct StopPair {
  StopSender sender;
  std::shared_ptr<runtime::Signal> signal;
};
StopPair make_stop_signal();

struct ShareEntry {
  std::optional<StopSender> stop;  // present until usb_stop takes it
  std::string busId;
  std::string addressId;
  // Which share this entry belongs to: a later share under the same session id replaces the
  // entry, and the earlier share's end must not remove its successor's.
  std::uint64_t share = 0;
};

// One row of usb_shares.
struct ShareInfo {
  std::string sessionId;
  std::string busId;
  std::string addressId;

  boost::json::object to_json() const;
};

class Shares {
 public:
  Shares() = default;
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;

  // A number no other share of this process carries.
  std::uint64_t next_share();

  bool uses_bus_id(const std::string& bus_id) const;
  std::vector<std::string> bus_ids() const;
  std::vector<ShareInfo> list() const;

  // Inserts under the session id; an entry already there is replaced, which stops its share.
  void insert(const std::string& session_id, ShareEntry entry);
  // Fires the share's stop signal once; an unknown session id or a second call changes nothing.
  void stop(const std::string& session_id);
  // Removes the entry under the session id if it still belongs to `share`; answers whether it did.
  bool remove(const std::string& session_id, std::uint64_t share);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ShareEntry> entries_;
  std::uint64_t next_share_ = 0;
};

}  // namespace qel::usb
