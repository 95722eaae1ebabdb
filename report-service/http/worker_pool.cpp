#include "http/worker_pool.h"

#include <algorithm>

namespace reportsvc {

namespace {
// The key of the service's own jobs: no client network has it (a network
// key starts with "4:" or "6:").
const std::string kOwnWork = "service";
}  // namespace

WorkerPool::WorkerPool(int threads, std::size_t queueLimit, std::size_t perNetwork)
    : queueLimit_(queueLimit),
      perNetwork_(perNetwork == 0 ? queueLimit : std::min(perNetwork, queueLimit)) {
  running_ = threads;
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  stop(std::chrono::milliseconds::max());
}

WorkerPool::Submitted WorkerPool::submit(const std::string& network, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Submitted::Stopping;
    if (queued_ >= queueLimit_) return Submitted::QueueFull;
    auto& jobs = waiting_[network];
    if (jobs.size() >= perNetwork_) return Submitted::NetworkShareFull;  // not empty: kept
    if (jobs.empty()) turns_.push_back(network);
    jobs.push_back(std::move(job));
    ++queued_;
  }
  wake_.notify_one();
  return Submitted::Queued;
}

bool WorkerPool::trySubmit(std::function<void()> job) {
  return submit(kOwnWork, std::move(job)) == Submitted::Queued;
}

std::size_t WorkerPool::queued() {
  std::lock_guard lock(mutex_);
  return queued_;
}

bool WorkerPool::stop(std::chrono::milliseconds wait) {
  std::unordered_map<std::string, std::deque<std::function<void()>>> dropped;
  bool allEnded;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(waiting_);
    turns_.clear();
    queued_ = 0;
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

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || queued_ > 0; });
    if (stopping_) break;
    // The network whose turn it is gives its oldest job, and goes to the
    // back of the line when it has more.
    std::string network = std::move(turns_.front());
    turns_.pop_front();
    auto found = waiting_.find(network);
    auto job = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty())
      waiting_.erase(found);
    else
      turns_.push_back(std::move(network));
    --queued_;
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
