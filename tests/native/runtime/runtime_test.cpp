/*
 * Tests the run time's building blocks on real threads: jobs on the blocking pool, the bounded
 * channel, the signal and the allocator setting. Test code runs on the main thread and uses run to
 * push a coroutine onto the shared run time and block for its result. Several tests rely on short
 * sleeps to let another thread reach a certain state, so the order of spawning, sleeping and
 * releasing matters.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <malloc.h>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"

namespace qel::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Runs a coroutine on the shared run time and waits for its result.
template <class T>
T run(asio::awaitable<T> aw) {
  // The handler may refer to p on this stack because get() below blocks until the handler has set
  // it. For the same reason, temporaries in the caller's expression, such as a lambda whose
  // coroutine uses its captures, live long enough. T can't be void, as the handler takes a value.
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(Runtime::get().executor(), std::move(aw), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}

TEST(Blocking, ExpectedResultsPassThroughAndPlainOnesAreWrapped) {
  auto r = run([]() -> asio::awaitable<std::expected<int, std::string>> {
    co_return co_await blocking([] { return 41 + 1; });
  }());
  EXPECT_EQ(r, 42);
  auto e = run([]() -> asio::awaitable<std::expected<int, std::string>> {
    co_return co_await blocking([]() -> std::expected<int, std::string> { return std::unexpected("No such file"); });
  }());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "No such file");
}

TEST(Blocking, ManyJobsRunConcurrentlyOffTheWorkers) {
  // More sleeping jobs than worker threads: they must all run at once on the blocking pool.
  constexpr int jobs = 32;
  std::atomic<int> inside{0}, peak{0};
  auto r = run([&]() -> asio::awaitable<int> {
    std::vector<std::future<void>> unused;
    auto one = [&]() -> asio::awaitable<void> {
      co_await blocking([&] {
        int now = ++inside;
        int prev = peak.load();
        // Raises peak to now unless another thread got higher. With now = 5 and prev = 3, if
        // another job stores 6 first, the exchange fails, prev becomes 6 and the loop ends.
        while (now > prev && !peak.compare_exchange_weak(prev, now)) {
        }
        // Holds the job inside long enough for the others to overlap with it.
        std::this_thread::sleep_for(200ms);
        --inside;
      });
    };
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<std::promise<void>>> done;
    for (int i = 0; i < jobs; ++i) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p);
      asio::co_spawn(ex, one(), [p](std::exception_ptr) { p->set_value(); });
    }
    // The wait itself goes to the blocking pool, so it doesn't hold a worker thread. It must
    // finish before this coroutine returns, because the spawned jobs use one, inside and peak by
    // reference.
    co_await blocking([&] {
      for (auto& p : done) p->get_future().wait();
    });
    co_return peak.load();
  }());
  EXPECT_GT(r, static_cast<int>(std::thread::hardware_concurrency()));
}

TEST(Blocking, JobLostAtShutdownFailsWithTheLossText) {
  // With a single blocking thread, the first job occupies it and the second can only queue.
  Runtime rt(1, 1);
  std::promise<void> started, release;
  auto release_future = release.get_future().share();
  std::promise<std::expected<int, std::string>> first, second;
  asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    first.set_value(co_await blocking_on(rt, [&] {
      started.set_value();
      release_future.wait();
      return 1;
    }));
  }, asio::detached);
  // Makes sure the first job holds the blocking thread before the second is spawned.
  started.get_future().wait();
  asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    second.set_value(co_await blocking_on(rt, [] { return 2; }));
  }, asio::detached);
  std::this_thread::sleep_for(100ms);  // let the second job queue behind the first
  // Runs on its own thread because the first job is still held and only this thread releases it; a
  // shutdown that waits for running jobs would otherwise never return.
  std::thread stopper([&] { rt.shutdown_blocking(); });
  // Gives the shutdown time to begin; if the release came first, the queued job could still run
  // and return 2.
  std::this_thread::sleep_for(50ms);
  release.set_value();
  stopper.join();
  // A job already running at shutdown still delivers its value; only the queued one is lost.
  EXPECT_EQ(first.get_future().get(), 1);
  auto lost = second.get_future().get();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().starts_with("task ")) << lost.error();
  EXPECT_TRUE(lost.error().ends_with(" was cancelled")) << lost.error();
}

TEST(Channel, BoundedSendWaitsForRoomAndCloseEndsBothSides) {
  Channel<int> ch(2);
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) {
      if (!ch.send_blocking(i)) return;
      ++sent;
    }
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(sent.load(), 3);  // capacity 2, plus at most one handed straight over
  auto got = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> v;
    for (int i = 0; i < 5; ++i) v.push_back(*co_await ch.receive());
    co_return v;
  }());
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  // Closed only once all five values are received, so the receive below finds the channel empty as
  // well as closed.
  ch.close();
  EXPECT_FALSE(ch.send_blocking(9));
  EXPECT_FALSE(ch.receive_blocking().has_value());
}

TEST(Memory, AskingForMoreThanTheAllocatorTakesStillKeepsBuffersOnTheHeap) {
  // Above glibc's ceiling: the heap keeps what it can, and a later, smaller ask is no excuse
  // to have kept nothing.
  keep_freed_buffers(std::size_t{1} << 40);
  keep_freed_buffers(4 * 1024 * 1024);
  // hblks counts the blocks that malloc gave a mapping of their own. By default glibc starts doing
  // so at 128 KiB, so an unchanged count for 4 MiB shows that the setting took effect.
  auto mapped_before = ::mallinfo2().hblks;
  void* block = std::malloc(4 * 1024 * 1024);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(::mallinfo2().hblks, mapped_before) << "a 4 MiB buffer got a mapping of its own";
  std::free(block);
}

TEST(Signal, WakesWaitersAndComposesWithOtherWaits) {
  Signal s;
  auto timed_out = run([&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    // The result is a variant whose index tells which side finished first: 0 for the signal, 1 for
    // the timer. The other side is cancelled, and the later part of the test shows that the signal
    // still works after such a cancelled wait.
    auto r = co_await (s.wait() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  std::thread firer([&] {
    std::this_thread::sleep_for(100ms);
    s.fire();
  });
  auto woke = run([&]() -> asio::awaitable<bool> {
    // Only an upper bound: if the wake were missed, the test would fail after 30 seconds instead
    // of hanging.
    asio::steady_timer t(co_await asio::this_coro::executor, 30s);
    auto r = co_await (s.wait() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  }());
  firer.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(s.fired());
  run([&]() -> asio::awaitable<int> {
    co_await s.wait();  // already fired: returns at once
    co_return 0;
  }());
  // Nothing fires the signal again, so this returns only because the fired state lasts.
  s.wait_blocking();
}

}  // namespace
}  // namespace qel::runtime
