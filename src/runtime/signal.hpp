#pragma once
// A one-shot signal: fired once from any thread, awaited by any number of coroutines. Waiting
// supports cancellation, so it composes with other waits (`co_await (signal.wait() || timer)`).

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/runtime.hpp"

namespace qel::runtime {

class Signal {
  using Waker = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  void fire() {
    std::vector<std::shared_ptr<Waker>> wakers;
    {
      std::lock_guard lock(mutex_);
      if (fired_) return;
      fired_ = true;
      wakers.swap(waiters_);
    }
    cv_.notify_all();
    for (auto& w : wakers) w->try_send(boost::system::error_code{});
  }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  asio::awaitable<void> wait() {
    // The waker lives on the run time's executor, whatever the waiter's: `fire` may reach it from
    // another thread after the waiter's own context (a tunnel's) is gone.
    auto waker = std::make_shared<Waker>(Runtime::get().executor(), 1);
    {
      std::lock_guard lock(mutex_);
      if (fired_) co_return;
      waiters_.push_back(waker);
    }
    auto [ec] = co_await waker->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Cancelled by the caller: forget this waiter.
      std::lock_guard lock(mutex_);
      std::erase(waiters_, waker);
    }
  }
  // For native threads.
  void wait_blocking() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return fired_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool fired_ = false;
  std::vector<std::shared_ptr<Waker>> waiters_;
};

}  // namespace qel::runtime
