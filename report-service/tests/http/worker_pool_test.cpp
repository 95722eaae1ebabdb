// The worker pool: bounded queue, refusal past it, a stop that does not wait
// forever for a stuck job, and a job's exception kept inside the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "http/worker_pool.h"

namespace reportsvc {
namespace {

// Holds jobs until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void waitForWaiters(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(WorkerPoolTest, RefusesPastTheQueueAndRunsWhatItTook) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2, 3);
    auto job = [&] {
      gate.wait();
      ++ran;
    };
    EXPECT_TRUE(pool.trySubmit(job));
    EXPECT_TRUE(pool.trySubmit(job));
    gate.waitForWaiters(2);  // both threads busy: the queue is empty again
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.trySubmit([&] { ++ran; }));
    EXPECT_FALSE(pool.trySubmit([&] { ++ran; })) << "a fourth queued job";
    gate.open();
    // The destructor waits for the running jobs; the queued ones may or may
    // not have run by then, the refused one never.
  }
  EXPECT_GE(ran.load(), 2);
  EXPECT_LE(ran.load(), 5);
}

TEST(WorkerPoolTest, AThrowingJobLeavesThePoolWorking) {
  WorkerPool pool(1, 4);
  EXPECT_TRUE(pool.trySubmit([] { throw std::runtime_error("boom"); }));
  std::mutex mutex;
  std::condition_variable done;
  bool ran = false;
  EXPECT_TRUE(pool.trySubmit([&] {
    std::lock_guard lock(mutex);
    ran = true;
    done.notify_all();
  }));
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return ran; }));
}

TEST(WorkerPoolTest, StopGivesUpOnAStuckJob) {
  Gate gate;
  auto pool = std::make_unique<WorkerPool>(1, 4);
  ASSERT_TRUE(pool->trySubmit([&gate] { gate.wait(); }));
  gate.waitForWaiters(1);
  EXPECT_FALSE(pool->stop(std::chrono::milliseconds(200)));
  EXPECT_FALSE(pool->trySubmit([] {})) << "a stopped pool takes no work";
  // Let go, the thread ends, and a second stop sees it.
  gate.open();
  EXPECT_TRUE(pool->stop(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace reportsvc
