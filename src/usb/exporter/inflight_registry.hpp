#pragma once
// The submissions accepted and not yet answered or unlinked, by seqnum. An answer is sent only for
// a submission still found here, which is how an unlink or the exporter's end silences it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "usb/backend/usb_device.hpp"

namespace qel::usb {

class InFlightRegistry {
 public:
  // A resubmitted seqnum replaces the earlier entry; the replaced flag is left as it is.
  void enter(std::uint32_t seqnum, CancelFlag flag) {
    std::lock_guard lock(mutex_);
    entries_[seqnum] = std::move(flag);
  }
  // The entry's flag if it was still there.
  std::optional<CancelFlag> take(std::uint32_t seqnum) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(seqnum);
    if (it == entries_.end()) return std::nullopt;
    auto flag = std::move(it->second);
    entries_.erase(it);
    return flag;
  }
  // inflight_cancel_all: every flag set, the registry emptied.
  void cancel_all() {
    std::unordered_map<std::uint32_t, CancelFlag> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(entries_);
    }
    for (auto& [seqnum, flag] : taken) flag->store(true);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, CancelFlag> entries_;
};

}  // namespace qel::usb
