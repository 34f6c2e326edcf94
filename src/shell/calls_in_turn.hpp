#pragma once
// The page's calls in the order it made them, until each is ready (its bytes read) and every call
// before it has gone on. A call belongs to the page that made it: once a new document replaces
// that page (a reload, or a web process that crashed and started over), the calls still in line
// never go on, or one of them could act for the new page (a listener registered under a number
// that the new page gives to a listener of its own). Main thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/dispatcher.hpp"

namespace qel::shell {

// The answer to a call whose page was replaced before its turn came.
inline constexpr std::string_view call_of_replaced_page = "the page that made this call is gone";

class CallsInTurn {
 public:
  struct Turn;
  using Place = std::shared_ptr<Turn>;

  // A call comes from the page shown now: its place in line. `respond` answers it if its page is
  // replaced before it goes on.
  Place line_up(lib::Responder respond);
  // The call at `place` is ready to go on with `go`; then every ready call whose turn has come
  // goes on (or is answered as the call of a replaced page), in order.
  void ready(const Place& place, std::function<void()> go);
  // A new document replaces the page.
  void page_replaced() { ++page_; }
  // Calls in line, ready or not.
  std::size_t size() const { return line_.size(); }

 private:
  std::uint64_t page_ = 0;
  std::deque<Place> line_;
};

struct CallsInTurn::Turn {
  std::uint64_t page;
  lib::Responder respond;
  std::function<void()> go = {};
};

}  // namespace qel::shell
