// A bounded pool of threads for the blocking work (storage and page
// rendering), so the network threads only read, write and hand over. The
// queue is bounded too: past it, work is refused at once rather than queued
// behind a stalled database. Each client network (/24 or /64) may hold only
// a share of the queue, and the threads take the networks waiting in turn,
// so a network that queues much waits behind itself, not others behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace reportsvc {

class WorkerPool {
 public:
  // perNetwork: the most jobs one network may have waiting (at most
  // queueLimit).
  WorkerPool(int threads, std::size_t queueLimit, std::size_t perNetwork = 0);
  // Stops as stop() does, without a time bound.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  enum class Submitted { Queued, QueueFull, NetworkShareFull, Stopping };

  // Queues job for network; anything but Queued: the job is not run.
  Submitted submit(const std::string& network, std::function<void()> job);
  // The service's own work (retention): in turn with the networks, under
  // the queue's bound only.
  bool trySubmit(std::function<void()> job);

  // Jobs waiting for a thread.
  std::size_t queued();

  // Drops the queued jobs and waits at most wait for the running ones. True
  // when every thread ended; false when some are still stuck (in a call to a
  // frozen database): they are left running, and the caller must end the
  // process rather than free what they use.
  bool stop(std::chrono::milliseconds wait);

 private:
  void work();

  const std::size_t queueLimit_;
  const std::size_t perNetwork_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  // Jobs by network, and the networks with jobs in the order they take
  // their next turn (each network is in it once).
  std::unordered_map<std::string, std::deque<std::function<void()>>> waiting_;
  std::deque<std::string> turns_;
  std::size_t queued_ = 0;
  bool stopping_ = false;
  int running_ = 0;  // threads not yet ended
  std::vector<std::thread> threads_;
};

}  // namespace reportsvc
