#include "runtime/runtime.hpp"

#include "runtime/fault.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace qel::runtime {

namespace {
thread_local bool t_on_blocking_pool = false;
constexpr auto idle_timeout = std::chrono::seconds(10);
std::atomic<bool> trim_when_pool_empties{false};
// Enough for the workers and the main thread to rarely contend; the blocking pool shares them.
constexpr int arena_cap = 4;
}  // namespace

void bound_allocator(AllocatorBounds bounds) {
  if (bounds.cap_arenas) ::mallopt(M_ARENA_MAX, arena_cap);
  trim_when_pool_empties = bounds.trim_when_pool_empties;
}

void keep_freed_buffers(std::size_t largest) {
  // glibc refuses a mapping threshold above this (32 MiB on 64-bit systems); asked for more, the
  // heap takes what it can.
  constexpr std::size_t most = 4 * 1024 * 1024 * sizeof(long);
  largest = std::min(largest, most);
  static std::mutex mutex;
  static std::size_t kept = 0;
  std::lock_guard lock(mutex);
  if (largest <= kept) return;
  // Counted as kept only once the allocator took it: a refusal leaves the next caller its turn.
  if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(largest)) == 0) return;
  if (::mallopt(M_TRIM_THRESHOLD, static_cast<int>(4 * largest)) == 0) return;
  kept = largest;
}

void internal_fault(std::string_view what) {
  std::fprintf(stderr, "qel: internal fault: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::on_pool_thread() { return t_on_blocking_pool; }

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // `job` is destroyed here and reports its loss
  }
  queue_.push_back(std::move(job));
  if (idle_ > 0) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker_loop(); }).detach();
  }
}

void BlockingPool::worker_loop() {
  t_on_blocking_pool = true;
  pthread_setname_np(pthread_self(), "qel-blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
    }
    if (queue_.empty() || stopping_) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --threads_;
  const bool last = threads_ == 0 && !stopping_;
  drained_.notify_all();
  lock.unlock();
  if (last && trim_when_pool_empties) ::malloc_trim(0);
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
  }
  dropped.clear();  // each dropped job reports its loss to its waiter
  if (on_pool_thread()) return;
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return threads_ == 0; });
}

namespace {
unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime& Runtime::get() {
  // Never destroyed: tasks may still be finishing while the process exits.
  static Runtime* runtime = new Runtime(worker_count(), 512);
  return *runtime;
}

Runtime::Runtime(std::size_t workers, std::size_t max_blocking) : workers_(workers), blocking_(max_blocking) {
  for (std::size_t i = 0; i < workers; ++i) {
    asio::post(workers_, [] { pthread_setname_np(pthread_self(), "qel-worker"); });
  }
}

Runtime::~Runtime() {
  blocking_.shutdown();
  workers_.stop();
  workers_.join();
}

bool Runtime::on_worker_thread() { return get().workers_.get_executor().running_in_this_thread(); }

void warm_up() {
  for (unsigned i = 0; i < worker_count(); ++i) {
    spawn([]() -> asio::awaitable<void> {
      // A first allocation on the thread attaches it to an allocator arena.
      auto block = std::make_unique<char[]>(4096);
      static_cast<volatile char*>(block.get())[0] = 0;
      co_return;
    }());
  }
}

void spawn(asio::awaitable<void> task) {
  asio::co_spawn(Runtime::get().executor(), std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      internal_fault(e.what());
    } catch (...) {
      internal_fault("unknown exception in a task");
    }
  });
}

std::string lost_job_text(std::uint64_t job_id) { return "task " + std::to_string(job_id) + " was cancelled"; }

}  // namespace qel::runtime
