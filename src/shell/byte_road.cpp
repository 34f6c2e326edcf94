#include "shell/byte_road.hpp"

#include "shell/bootstrap.hpp"

namespace qel::shell {

std::string ByteRoad::hold(HeldCall call) {
  // As unguessable as the call key: a ticket stands for a call that presented the key.
  std::string ticket = make_call_key();
  std::lock_guard lock(mutex_);
  calls_.insert_or_assign(ticket, std::move(call));
  return ticket;
}

std::optional<HeldCall> ByteRoad::take(std::string_view ticket) {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(ticket);
  if (it == calls_.end()) return std::nullopt;
  HeldCall call = std::move(it->second);
  calls_.erase(it);
  return call;
}

void ByteRoad::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::size_t ByteRoad::size() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

}  // namespace qel::shell
