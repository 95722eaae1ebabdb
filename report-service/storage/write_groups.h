// Group commit for any storage: writes that arrive while earlier ones are
// being written wait, and are then written together by one of their
// callers, so they share one transaction and its commit (the commit's sync
// is what a durable write waits on). At most `concurrent` groups are being
// written at once. Each group has its own wake-up, so the end of a write
// wakes only the calls it wrote, and one call of the next group to lead it,
// not every waiting thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace reportsvc {

template <class Call>
class WriteGroups {
 public:
  explicit WriteGroups(std::size_t concurrent)
      : concurrent_(std::max<std::size_t>(concurrent, 1)) {}

  // Puts call in the group now gathering and returns once that group was
  // written. write(std::vector<Call*>&) writes one group, in the thread of
  // one of its calls and never under the lock; it must set every call's
  // outcome and must not throw. Calls are in the order they arrived.
  template <class Write>
  void join(Call& call, Write&& write) {
    std::unique_lock lock(mutex_);
    if (!open_) open_ = std::make_shared<Group>();
    // Held here, so the group outlives every wake-up sent to it.
    const std::shared_ptr<Group> group = open_;
    group->Calls.push_back(&call);
    group->Wake.wait(lock, [&] { return group->Done || (!group->Led && writing_ < concurrent_); });
    if (group->Done) return;

    group->Led = true;
    ++writing_;
    open_.reset();  // later calls gather in a group of their own
    lock.unlock();
    write(group->Calls);
    lock.lock();
    group->Done = true;
    --writing_;
    // One call of the next group, if any, wakes to write it.
    const std::shared_ptr<Group> next = open_;
    lock.unlock();
    group->Wake.notify_all();
    if (next) next->Wake.notify_one();
  }

  // Calls in the group now gathering, waiting for a write to end.
  std::size_t gathering() {
    std::lock_guard lock(mutex_);
    return open_ ? open_->Calls.size() : 0;
  }

 private:
  struct Group {
    std::vector<Call*> Calls;
    std::condition_variable Wake;
    bool Led = false;   // one of its calls is writing it
    bool Done = false;  // written or failed: every outcome is set
  };

  const std::size_t concurrent_;
  std::mutex mutex_;             // guards what follows
  std::shared_ptr<Group> open_;  // the calls waiting for the next write
  std::size_t writing_ = 0;      // groups being written now
};

}  // namespace reportsvc
