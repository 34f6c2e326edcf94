#pragma once
// An unbounded first-in first-out queue from the exporter task to one endpoint thread. Putting
// never waits (the task must not block); taking blocks until a job is there, and reports the end
// once the queue is closed and empty.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace qel::usb {

template <class T>
class JobQueue {
 public:
  void put(T job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return std::nullopt;
    T job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }
  // The sending end is gone; jobs still queued are still taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> jobs_;
  bool closed_ = false;
};

}  // namespace qel::usb
