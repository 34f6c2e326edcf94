/*
 * Runs calls strictly from the front of the line, so one unready call holds back all behind it.
 */
#include "shell/calls_in_turn.hpp"

#include <string>

namespace qel::shell {

CallsInTurn::Place CallsInTurn::line_up(lib::Responder respond) {
  return line_.emplace_back(std::make_shared<Turn>(Turn{page_, std::move(respond)}));
}

void CallsInTurn::ready(const Place& place, std::function<void()> go) {
  place->go = std::move(go);
  while (!line_.empty() && line_.front()->go) {
    Place next = std::move(line_.front());
    // Removed before it runs, so `go` can safely re-enter `ready`.
    line_.pop_front();
    if (next->page == page_)
      next->go();
    else
      next->respond(lib::Reply::error(std::string(call_of_replaced_page)));
  }
}

}  // namespace qel::shell
