// The worker pool: bounded queue, refusal past it, a stop that does not wait
// forever for a stuck job, and a job's exception kept inside the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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

// One network may fill only its share of the queue, and the thread takes
// the networks waiting in turn: a network that queued first and much waits
// behind itself, not another behind it.
TEST(WorkerPoolTest, ANetworkHoldsItsShareAndTakesItsTurn) {
  Gate gate;
  std::mutex mutex;
  std::condition_variable ran;
  std::vector<std::string> order;
  WorkerPool pool(1, 6, 3);
  auto job = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      order.push_back(name);
      ran.notify_all();
    };
  };
  ASSERT_EQ(pool.submit("busy", [&] { gate.wait(); }), WorkerPool::Submitted::Queued);
  gate.waitForWaiters(1);  // the one thread is held; everything below waits
  for (const char* name : {"a1", "a2", "a3"})
    EXPECT_EQ(pool.submit("a", job(name)), WorkerPool::Submitted::Queued) << name;
  EXPECT_EQ(pool.submit("a", job("a4")), WorkerPool::Submitted::NetworkShareFull);
  EXPECT_EQ(pool.submit("b", job("b1")), WorkerPool::Submitted::Queued);
  EXPECT_EQ(pool.submit("b", job("b2")), WorkerPool::Submitted::Queued);
  EXPECT_TRUE(pool.trySubmit(job("own")));
  EXPECT_EQ(pool.submit("c", job("c1")), WorkerPool::Submitted::QueueFull) << "6 waiting";
  EXPECT_EQ(pool.queued(), 6u);
  gate.open();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(ran.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == 6; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "own", "a2", "b2", "a3"}));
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
