#pragma once
// Bytes between the page and the commands without turning them into text. The message channel
// carries JSON-like values only, so a 4 MiB argument would travel as a 15 MB array of numbers
// that the page takes seconds to build and write. Instead, a call with a bytes argument is held
// and answered on the message channel with a one-time ticket; the page then POSTs the bytes to
// the program's own scheme under that ticket, in one piece, and gets the call's answer as the
// response. Answers that are bytes go the other way on the same scheme: the message channel
// carries a ticket and the page fetches the bytes under it. (As Base64 text on the message
// channel, 4 MiB took several times longer: the engine copies and converts the text on every
// hop between the processes and the two script worlds.)

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lib/args.hpp"
#include "lib/dispatcher.hpp"
#include "shell/bootstrap.hpp"

namespace qel::shell {

// The path under the program's origin that the page POSTs a call's bytes to, followed by the ticket.
inline constexpr std::string_view byte_road_path = "/__qel/bytes/";
// The path the page fetches a bytes answer from, followed by the ticket.
inline constexpr std::string_view answer_road_path = "/__qel/answers/";

// What waits under one-time tickets, each as unguessable as the call key: a ticket stands for a
// call that presented the key. Thread-safe.
template <class Held>
class TicketTable {
 public:
  std::string hold(Held held) {
    std::string ticket = make_call_key();
    std::lock_guard lock(mutex_);
    held_.insert_or_assign(ticket, std::move(held));
    return ticket;
  }
  // What a ticket stands for, which is then gone: every ticket works once.
  std::optional<Held> take(std::string_view ticket) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(ticket);
    if (it == held_.end()) return std::nullopt;
    Held held = std::move(it->second);
    held_.erase(it);
    return held;
  }
  // A new page never gets the old page's tickets.
  void clear() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Held, std::less<>> held_;
};

// A call whose bytes argument (named `bytes_key`) follows in the POST of its ticket.
struct HeldCall {
  std::string name;
  lib::Payload payload;
  std::string bytes_key;
};

// The calls whose tickets were handed out and whose bytes have not come yet.
using ByteRoad = TicketTable<HeldCall>;
// Bytes answers that the page has not fetched yet.
using AnswerRoad = TicketTable<std::string>;

}  // namespace qel::shell
