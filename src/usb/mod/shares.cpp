/*
 * Holds the running shares in a map under one mutex. An entry owns the sending end of its share's
 * stop signal, so stopping, replacing and removing move the sender out under the lock and let it
 * fire only after the lock is released. A stopped share stays listed, and its bus id counts as
 * used, until its entry is removed or replaced.
 */
#include "usb/mod/shares.hpp"

namespace qel::usb {

StopPair make_stop_signal() {
  auto signal = std::make_shared<runtime::Signal>();
  return {StopSender(signal), signal};
}

boost::json::object ShareInfo::to_json() const {
  boost::json::object o;
  o["sessionId"] = sessionId;
  o["busId"] = busId;
  o["addressId"] = addressId;
  return o;
}

// Counting starts at 1, so the default 0 of ShareEntry is not handed out.
std::uint64_t Shares::next_share() {
  std::lock_guard lock(mutex_);
  return ++next_share_;
}

bool Shares::uses_bus_id(const std::string& bus_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : entries_) {
    if (entry.busId == bus_id) return true;
  }
  return false;
}

std::vector<std::string> Shares::bus_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) ids.push_back(entry.busId);
  return ids;
}

std::vector<ShareInfo> Shares::list() const {
  std::lock_guard lock(mutex_);
  std::vector<ShareInfo> rows;
  rows.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) rows.push_back({id, entry.busId, entry.addressId});
  return rows;
}

void Shares::insert(const std::string& session_id, ShareEntry entry) {
  std::optional<ShareEntry> replaced;  // dropped after the lock is released, which stops its share
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(session_id, std::move(entry));
    // try_emplace leaves `entry` untouched when the key exists, so it can still be moved in below.
    // The old entry is moved out first; otherwise the assignment would fire its sender while the
    // lock is held.
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    }
  }
}

void Shares::stop(const std::string& session_id) {
  std::optional<StopSender> stop;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    if (it == entries_.end() || !it->second.stop) return;
    stop.emplace(std::move(*it->second.stop));
    it->second.stop.reset();
  }
  stop->fire();
}

bool Shares::remove(const std::string& session_id, std::uint64_t share) {
  std::optional<ShareEntry> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    // If a session id was shared as number 1 and again as 2, the end of share 1 finds 2 here and
    // leaves the entry alone.
    if (it == entries_.end() || it->second.share != share) return false;
    removed.emplace(std::move(it->second));
    entries_.erase(it);
  }
  return true;
}

}  // namespace qel::usb
