#pragma once
// A bounded multi-producer channel between coroutines and native threads. Senders wait while it
// is full, which is how a slow consumer slows its producers down instead of letting memory grow.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"

namespace qel::runtime {

template <class T>
class Channel {
  using Impl = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

 public:
  explicit Channel(std::size_t capacity, asio::any_io_executor ex = Runtime::get().executor())
      : impl_(std::make_shared<Impl>(ex, capacity)) {}

  // False once the channel is closed.
  asio::awaitable<bool> send(T value) {
    auto [ec] = co_await impl_->async_send(boost::system::error_code{}, std::move(value),
                                           asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  // Nothing once the channel is closed and empty.
  asio::awaitable<std::optional<T>> receive() {
    auto [ec, value] = co_await impl_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }
  // For native threads that are not coroutines: block until there is room (or the channel closes).
  bool send_blocking(T value) {
    // Usually there is room: then no waiting, and no promise to make. A refused value is left as
    // it was.
    if (impl_->try_send(boost::system::error_code{}, std::move(value))) return true;
    std::promise<boost::system::error_code> done;
    auto result = done.get_future();
    impl_->async_send(boost::system::error_code{}, std::move(value),
                      [&done](boost::system::error_code ec) { done.set_value(ec); });
    return !result.get();
  }
  std::optional<T> receive_blocking() {
    std::promise<std::optional<T>> done;
    auto result = done.get_future();
    impl_->async_receive([&done](boost::system::error_code ec, T value) {
      done.set_value(ec ? std::nullopt : std::optional<T>(std::move(value)));
    });
    return result.get();
  }
  bool try_send(T value) { return impl_->try_send(boost::system::error_code{}, std::move(value)); }
  // Ends the channel: waiters wake, receivers see the end, senders get false, and values still
  // queued are dropped.
  void close() { impl_->close(); }
  bool is_open() const { return impl_->is_open(); }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qel::runtime
