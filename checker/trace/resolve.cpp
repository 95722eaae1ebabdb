#include "trace/resolve.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/call_before.h"
#include "platform/startup.h"

namespace checker {

namespace {

// A first-in first-out queue of answers with room for all of them, so that
// posting never waits.
class AnswerQueue {
 public:
  explicit AnswerQueue(std::size_t capacity) { answers_.reserve(capacity); }

  void post(result answer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back(std::move(answer));
    }
    ready_.notify_one();
  }

  result take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return next_ < answers_.size(); });
    return std::move(answers_[next_++]);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<result> answers_;
  std::size_t next_ = 0;
};

// The lookup's name, or empty when it fails or has not answered by deadline.
// The lookup runs on a thread of its own with its own copies of the address
// and of the lookup, so it may outlive this call, the call of resolveHosts
// and even main.
std::string lookupBefore(const ReverseLookup& lookup, const std::string& address,
                         platform::TimePoint deadline) {
  auto answer = platform::callBefore([lookup, address] { return lookup(address); }, deadline);
  if (!answer || answer->Err) return {};
  return std::move(answer->Value);
}

// One hop's worker: its own deadline, one lookup, exactly one answer.
void lookupWorker(AnswerQueue& queue, std::int64_t idx, std::string address, ReverseLookup lookup,
                  platform::Duration timeout) {
  platform::TimePoint deadline = std::chrono::steady_clock::now() + timeout;
  std::string name = lookupBefore(lookup, address, deadline);
  if (!name.empty() && name.back() == '.') name.pop_back();
  queue.post({idx, std::move(name)});
}

}  // namespace

std::vector<HopInfo> resolveHostsWith(std::vector<HopInfo> hops, const ReverseLookup& lookup,
                                      platform::Duration timeout) {
  // The process's network session is taken by start-up while no other
  // thread exists; the workers, all starting at once, must never be the
  // ones to take it.
  if (!platform::processStarted()) return hops;
  AnswerQueue queue(hops.size());
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    auto idx = static_cast<std::int64_t>(i);
    if (hops[i].Lost || hops[i].IP.empty()) {
      queue.post({idx, {}});
      continue;
    }
    try {
      workers.emplace_back(lookupWorker, std::ref(queue), idx, hops[i].IP, lookup, timeout);
    } catch (const std::system_error&) {
      queue.post({idx, {}});  // no thread to be had: this hop goes without a name
    }
  }
  for (std::size_t n = 0; n < hops.size(); ++n) {
    result answer = queue.take();
    if (!answer.host.empty())
      hops[static_cast<std::size_t>(answer.idx)].Host = std::move(answer.host);
  }
  // Every worker has posted; each ends right after, so joining is brief.
  for (std::thread& worker : workers) worker.join();
  return hops;
}

}  // namespace checker
