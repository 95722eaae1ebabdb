/*
 * Runs jobs on a fixed number of threads fed from one bounded queue, oldest job first. One mutex
 * guards the queue, the stopping flag and the count of threads still alive. A worker takes a job
 * under the lock but runs it unlocked, and stopping discards what is queued, then waits for that
 * count to reach zero.
 */
#include "http/worker_pool.h"

namespace reportsvc {

WorkerPool::WorkerPool(int threads, std::size_t queueLimit) : queueLimit_(queueLimit) {
  // Set before any thread starts, since each one lowers it on leaving work() and stop() waits for
  // zero.
  running_ = threads;
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  stop(std::chrono::milliseconds::max());
}

bool WorkerPool::trySubmit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= queueLimit_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

bool WorkerPool::stop(std::chrono::milliseconds wait) {
  std::deque<std::function<void()>> dropped;
  bool allEnded;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // Swapped into a local, so what the discarded jobs hold is destroyed after the lock is
    // released.
    dropped.swap(queue_);
    wake_.notify_all();
    auto ended = [&] { return running_ == 0; };
    if (wait == std::chrono::milliseconds::max())
      ended_.wait(lock, ended);
    else
      ended_.wait_for(lock, wait, ended);
    allEnded = running_ == 0;
  }
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    if (allEnded)
      thread.join();
    else
      thread.detach();
  }
  return allEnded;
}

std::size_t WorkerPool::queued() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs answer their own failures; this only keeps the thread alive.
    }
    job = nullptr;  // what it holds goes before the next wait
    lock.lock();
  }
  --running_;
  ended_.notify_all();
}

}  // namespace reportsvc
