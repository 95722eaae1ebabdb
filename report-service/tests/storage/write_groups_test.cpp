// Group commit: calls that arrive while a group is being written are
// written together next, in the order they came, and no more groups are
// written at once than allowed.
#include "storage/write_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace reportsvc {
namespace {

using namespace std::chrono_literals;

struct Call {
  int Number = 0;
  int Outcome = -1;  // the group it was written in
};

// Writes groups, each holding until released, and records what it wrote.
class Writer {
 public:
  void operator()(const std::vector<Call*>& group) {
    std::unique_lock lock(mutex_);
    const int number = static_cast<int>(groups_.size());
    std::vector<int> calls;
    for (Call* call : group) {
      calls.push_back(call->Number);
      call->Outcome = number;
    }
    groups_.push_back(calls);
    ++writing_;
    most_ = std::max(most_, writing_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --writing_;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Waits until `count` groups are being written at once.
  bool awaitWriting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return writing_ >= count; });
  }

  std::vector<std::vector<int>> groups() {
    std::lock_guard lock(mutex_);
    return groups_;
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<int>> groups_;
  int writing_ = 0, most_ = 0;
  bool released_ = false;
};

TEST(WriteGroups, CallsArrivingDuringAWriteAreWrittenTogetherInTheirOrder) {
  WriteGroups<Call> groups(1);
  Writer writer;
  std::vector<Call> calls(5);
  std::vector<std::thread> threads;
  auto start = [&](int i) {
    calls[i].Number = i;
    threads.emplace_back([&, i] { groups.join(calls[i], std::ref(writer)); });
  };
  start(0);
  ASSERT_TRUE(writer.awaitWriting(1));
  // One at a time, each once the one before has joined, while the first
  // group still holds.
  for (int i = 1; i < 5; ++i) {
    start(i);
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (groups.gathering() < static_cast<std::size_t>(i) &&
           std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(groups.gathering(), static_cast<std::size_t>(i));
  }
  writer.release();
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(writer.groups(), (std::vector<std::vector<int>>{{0}, {1, 2, 3, 4}}));
  EXPECT_EQ(writer.most(), 1);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(calls[i].Outcome, 1) << "call " << i;
}

TEST(WriteGroups, NoMoreGroupsAtOnceThanAllowed) {
  for (int allowed : {1, 2, 3}) {
    WriteGroups<Call> groups(allowed);
    Writer writer;
    std::vector<Call> calls(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      calls[i].Number = i;
      threads.emplace_back([&, i] { groups.join(calls[i], std::ref(writer)); });
    }
    ASSERT_TRUE(writer.awaitWriting(allowed)) << allowed;
    std::this_thread::sleep_for(100ms);  // room for a wrong extra writer to start
    writer.release();
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(writer.most(), allowed);
    std::vector<int> written;
    for (const auto& group : writer.groups())
      written.insert(written.end(), group.begin(), group.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}))
        << "each call once, allowed " << allowed;
    for (const Call& call : calls) EXPECT_GE(call.Outcome, 0) << "returned before written";
  }
}

}  // namespace
}  // namespace reportsvc
