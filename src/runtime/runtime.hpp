#pragma once
// The asynchronous run time shared by every native subsystem: worker threads that run command
// tasks and coroutines, and a separate blocking pool for work that may block (files, devices,
// processes), so that a slow disk never stalls a worker or the window's main thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace qel::runtime {

namespace asio = boost::asio;

// Memory that the blocking pool's threads free stays with their allocator arenas, so a burst
// of hundreds of threads would leave the process holding hundreds of megabytes it no longer
// uses. Both bounds are on unless a benchmark compares them.
struct AllocatorBounds {
  bool cap_arenas = true;              // a few shared arenas instead of one per thread
  bool trim_when_pool_empties = true;  // give freed memory back once the last pool thread leaves
};
// Call before any thread starts.
void bound_allocator(AllocatorBounds bounds = {});

// Work that moves large buffers between threads over and over (a USB share's URBs, a file
// transfer's 4 MiB chunks) would otherwise get fresh pages for nearly every buffer: by default
// glibc gives freed memory at the top of a heap back to the system at once, and blocks of a few
// MiB get mappings of their own. Page faults then cost more than the work (about 14 ms per fresh
// 4 MiB on a virtual machine). From the first call on, blocks up to `largest` come from the heap
// and each heap keeps up to four times that of freed memory. Thresholds only ever rise, whoever
// asks.
void keep_freed_buffers(std::size_t largest);

// Threads are started on demand up to a bound and leave again after a while without work.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  using Job = std::move_only_function<void()>;
  // Queues a job. After shutdown the job is destroyed without running; jobs carry their own
  // guard that reports the loss to whoever waits for them.
  void submit(Job job);
  // Stops taking jobs, drops the queued ones and waits for the running ones to end.
  void shutdown();
  // True on a thread of this pool.
  static bool on_pool_thread();

 private:
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Job> queue_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  // The process-wide run time, created on first use.
  static Runtime& get();

  Runtime(std::size_t workers, std::size_t max_blocking);
  ~Runtime();

  asio::any_io_executor executor() { return workers_.get_executor(); }
  BlockingPool& blocking_pool() { return blocking_; }
  std::uint64_t next_job_id() { return job_ids_.fetch_add(1) + 1; }
  static bool on_worker_thread();

  // Stops the blocking pool; jobs that have not run yet fail with their loss text.
  void shutdown_blocking() { blocking_.shutdown(); }

 private:
  asio::thread_pool workers_;
  BlockingPool blocking_;
  std::atomic<std::uint64_t> job_ids_{0};
};

// Starts a coroutine on the worker threads. An exception escaping it is an internal fault.
void spawn(asio::awaitable<void> task);

// Creates the run time and lets each worker run a first task, without waiting for them.
void warm_up();

// What a blocking job that never ran reports, the way the run time describes a lost task.
std::string lost_job_text(std::uint64_t job_id);

namespace detail {
template <class T>
struct flatten {
  using type = std::expected<T, std::string>;
  static type wrap(T&& v) { return type(std::move(v)); }
};
template <class T>
struct flatten<std::expected<T, std::string>> {
  using type = std::expected<T, std::string>;
  static type wrap(std::expected<T, std::string>&& v) { return std::move(v); }
};
template <>
struct flatten<void> {
  using type = std::expected<void, std::string>;
};
}  // namespace detail

// g++ 12 destroys a closure with by-value captures twice when the lambda is written inside the
// `co_await` expression itself (`co_await blocking([s] {...})` frees `s` twice). Name the closure
// first and move it in: `auto job = [s] {...}; co_await blocking(std::move(job));`.
//
// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result. A job whose result can never arrive (the pool shut down first) yields the run
// time's loss text. A job returning std::expected<T, std::string> is passed on as it is.
template <class F>
auto blocking_on(Runtime& rt, F work) {
  using R = std::invoke_result_t<F&>;
  using Out = typename detail::flatten<R>::type;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
      [&rt](auto handler, F work) {
        using Handler = decltype(handler);
        struct Job {
          std::optional<Handler> handler;
          F work;
          std::uint64_t id;
          asio::any_io_executor home;
          void deliver(Out out) {
            auto h = std::move(*handler);
            handler.reset();
            asio::post(home, [h = std::move(h), out = std::move(out)]() mutable { std::move(h)(std::move(out)); });
          }
          void operator()() {
            if constexpr (std::is_void_v<R>) {
              work();
              deliver(Out());
            } else {
              deliver(detail::flatten<R>::wrap(work()));
            }
          }
          Job(Handler h, F w, std::uint64_t i, asio::any_io_executor e)
              : handler(std::move(h)), work(std::move(w)), id(i), home(std::move(e)) {}
          Job(Job&& other) noexcept
              : handler(std::move(other.handler)), work(std::move(other.work)), id(other.id), home(other.home) {
            other.handler.reset();
          }
          ~Job() {
            if (handler) deliver(std::unexpected(lost_job_text(id)));
          }
        };
        auto home = asio::get_associated_executor(handler, rt.executor());
        rt.blocking_pool().submit(Job(std::move(handler), std::move(work), rt.next_job_id(), home));
      },
      asio::use_awaitable, std::move(work));
}

template <class F>
auto blocking(F work) {
  return blocking_on(Runtime::get(), std::move(work));
}

}  // namespace qel::runtime
