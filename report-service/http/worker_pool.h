// A bounded pool of threads for the blocking work (storage and page
// rendering), so the network threads only read, write and hand over. The
// queue is bounded too: past it, work is refused at once rather than queued
// behind a stalled database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace reportsvc {

class WorkerPool {
 public:
  WorkerPool(int threads, std::size_t queueLimit);
  // Stops as stop() does, without a time bound.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job; false when the queue is full or the pool is stopping (the
  // job is not run).
  bool trySubmit(std::function<void()> job);

  // Drops the queued jobs and waits at most wait for the running ones. True
  // when every thread ended; false when some are still stuck (in a call to a
  // frozen database): they are left running, and the caller must end the
  // process rather than free what they use.
  bool stop(std::chrono::milliseconds wait);

  // Jobs queued and not yet started (the service's metrics).
  std::size_t queued();

 private:
  void work();

  const std::size_t queueLimit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  int running_ = 0;  // threads not yet ended
  std::vector<std::thread> threads_;
};

}  // namespace reportsvc
