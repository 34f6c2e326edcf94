// Built with the address sanitizer: a touch of memory that belonged to a destroyed context is
// otherwise silent.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/signal.hpp"

namespace qel::runtime {
namespace {

asio::awaitable<void> wait_for(std::shared_ptr<Signal> signal) { co_await signal->wait(); }

TEST(SignalLifetime, FiringAfterTheWaitersOwnContextIsGoneTouchesNothingOfIt) {
  auto signal = std::make_shared<Signal>();
  {
    // A context of its own, as a tunnel has: destroyed while its task still waits.
    asio::io_context io;
    asio::co_spawn(io, wait_for(signal), asio::detached);
    io.poll();
  }
  signal->fire();
  EXPECT_TRUE(signal->fired());
  signal.reset();  // the waiter's waker goes with it
}

}  // namespace
}  // namespace qel::runtime
