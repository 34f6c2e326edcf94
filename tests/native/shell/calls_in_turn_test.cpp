// The page's calls in their order, each held until its bytes are read, and none of them going on
// for a page that replaced the one that made it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/calls_in_turn.hpp"

namespace qel::shell {
namespace {

// Which calls went on, and which were answered instead, in the order it happened.
struct Log {
  std::vector<std::string> events;
  lib::Responder answer(std::string name) {
    return [this, name](lib::Reply r) { events.push_back(name + ": " + r.body); };
  }
  std::function<void()> go(std::string name) {
    return [this, name] { events.push_back(name); };
  }
};

TEST(CallsInTurn, ACallWaitingForItsBytesHoldsBackTheCallsAfterIt) {
  CallsInTurn line;
  Log log;
  auto a = line.line_up(log.answer("a"));
  line.ready(a, log.go("a"));
  auto with_bytes = line.line_up(log.answer("bytes"));
  auto b = line.line_up(log.answer("b"));
  auto c = line.line_up(log.answer("c"));
  line.ready(c, log.go("c"));
  line.ready(b, log.go("b"));
  EXPECT_EQ(log.events, std::vector<std::string>{"a"});
  EXPECT_EQ(line.size(), 3u);
  line.ready(with_bytes, log.go("bytes"));
  EXPECT_EQ(log.events, (std::vector<std::string>{"a", "bytes", "b", "c"}));
  EXPECT_EQ(line.size(), 0u);
}

TEST(CallsInTurn, CallsOfAReplacedPageNeverGoOnAndTheNewPagesDo) {
  CallsInTurn line;
  Log log;
  auto before = line.line_up(log.answer("before"));
  line.ready(before, log.go("before"));
  // The old page's upload is being read, and its listener waits behind it.
  auto upload = line.line_up(log.answer("upload"));
  auto listen = line.line_up(log.answer("listen"));
  line.ready(listen, log.go("listen"));
  // The web process crashed and the page started over; it makes calls of its own.
  line.page_replaced();
  auto fresh = line.line_up(log.answer("fresh"));
  line.ready(fresh, log.go("fresh"));
  EXPECT_EQ(log.events, std::vector<std::string>{"before"});
  line.ready(upload, log.go("upload"));
  EXPECT_EQ(log.events, (std::vector<std::string>{"before", "upload: " + std::string(call_of_replaced_page),
                                                  "listen: " + std::string(call_of_replaced_page), "fresh"}));
  EXPECT_EQ(line.size(), 0u);

  // The new page's calls keep their order as before.
  auto later = line.line_up(log.answer("later"));
  auto last = line.line_up(log.answer("last"));
  line.ready(last, log.go("last"));
  line.ready(later, log.go("later"));
  EXPECT_EQ(std::vector<std::string>(log.events.end() - 2, log.events.end()), (std::vector<std::string>{"later", "last"}));
}

}  // namespace
}  // namespace qel::shell
