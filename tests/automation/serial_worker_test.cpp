// The worker's timed task: runs between posted tasks, never during one, is
// replaced by a later one, and is dropped once the worker takes no more.
// Wake-ups held back while the bus loop dispatches: none is lost. A claim by
// another thread: only of an idle worker, and what is posted meanwhile waits.
#include "serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wait_until.h"

namespace tembrel {
namespace {

using Clock = SerialWorker::Clock;
using std::chrono::milliseconds;

// What the tasks did, in order, from any thread.
class TaskLog {
 public:
  void Note(const std::string& s) {
    std::lock_guard lock(m_);
    log_.push_back(s);
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(m_);
    return log_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> log_;
};

TEST(SerialWorkerTimer, RunsBetweenTasksAndIsReplaced) {
  TaskLog taskLog;
  auto note = [&](const std::string& s) { taskLog.Note(s); };
  auto logged = [&] { return taskLog.Logged(); };
  SerialWorker worker;
  std::atomic<bool> release{false};
  // A task in progress holds the timer back although it is due.
  worker.Post([&] {
    note("task1 begins");
    while (!release) std::this_thread::yield();
    note("task1 ends");
  });
  ASSERT_TRUE(test::WaitUntil([&] { return logged().size() == 1; }, milliseconds(5000)));
  worker.SetTimer(Clock::now() + milliseconds(3600000), [&] { note("replaced"); });
  worker.SetTimer(Clock::now(), [&] { note("timer"); });
  worker.Post([&] { note("task2"); });
  release = true;
  ASSERT_TRUE(test::WaitUntil([&] { return logged().size() == 4; }, milliseconds(5000)));
  EXPECT_EQ(logged(), (std::vector<std::string>{"task1 begins", "task1 ends", "timer", "task2"}));

  // A timer in the future waits; a posted task goes first.
  worker.SetTimer(Clock::now() + milliseconds(50), [&] { note("later"); });
  worker.Post([&] { note("task3"); });
  ASSERT_TRUE(test::WaitUntil([&] { return logged().size() == 6; }, milliseconds(5000)));
  EXPECT_EQ(logged()[4], "task3");
  EXPECT_EQ(logged()[5], "later");
}

TEST(SerialWorkerTimer, ATimedTaskIsKeptAndCanBeArmedAgain) {
  SerialWorker worker;
  EXPECT_FALSE(worker.RearmTimer(Clock::now())) << "no timed task yet";
  std::atomic<int> runs{0};
  worker.SetTimer(Clock::now(), [&] { ++runs; });
  ASSERT_TRUE(test::WaitUntil([&] { return runs == 1; }, milliseconds(5000)));
  EXPECT_TRUE(worker.RearmTimer(Clock::now()));
  ASSERT_TRUE(test::WaitUntil([&] { return runs == 2; }, milliseconds(5000)));
  worker.CancelTimer();
  EXPECT_FALSE(worker.RearmTimer(Clock::now())) << "cancelled: gone";
}

TEST(SerialWorkerTimer, CancelledOrClosedWorkerRunsNoTimer) {
  std::atomic<int> runs{0};
  {
    SerialWorker worker;
    worker.SetTimer(Clock::now() + milliseconds(20), [&] { ++runs; });
    worker.CancelTimer();
    std::atomic<bool> done{false};
    worker.SetTimer(Clock::now() + milliseconds(3600000), [&] { ++runs; });
    worker.PostLast([&] { done = true; });
    ASSERT_TRUE(test::WaitUntil([&] { return worker.Finished(); }, milliseconds(5000)));
    EXPECT_TRUE(done);
    worker.SetTimer(Clock::now(), [&] { ++runs; });  // taken no more
  }
  EXPECT_EQ(runs, 0);
}

TEST(SerialWorkerDeferredWakes, WhatWasGivenWhileDeferringRunsAndAWorkerGoneMeanwhileIsNotTouched) {
  std::atomic<int> runs{0};
  SerialWorker a, b;
  {
    SerialWorker::DeferWakes wakes;
    a.Post([&] { ++runs; });
    b.Post([&] { ++runs; });
    a.Post([&] { ++runs; });
    wakes.Flush();
    ASSERT_TRUE(test::WaitUntil([&] { return runs == 3; }, milliseconds(5000)));
    b.SetTimer(Clock::now(), [&] { ++runs; });
  }  // the last wake goes here
  ASSERT_TRUE(test::WaitUntil([&] { return runs == 4; }, milliseconds(5000)));

  {
    SerialWorker::DeferWakes wakes;
    auto gone = std::make_unique<SerialWorker>();
    gone->Post([&] { ++runs; });
    gone.reset();  // runs what is queued, then ends
    EXPECT_EQ(runs, 5);
  }  // its wake-up goes to nothing that went with it
}

// Another thread has an idle worker only: while it does, the worker runs
// nothing, and tasks posted meanwhile run after Release, in their order.
TEST(SerialWorkerClaim, OnlyAnIdleWorkerIsClaimedAndWhatWaitsRunsAfterRelease) {
  TaskLog taskLog;
  auto note = [&](const std::string& s) { taskLog.Note(s); };
  auto logged = [&] { return taskLog.Logged(); };
  std::atomic<int> afterOnCaller{0};
  const auto caller = std::this_thread::get_id();
  SerialWorker worker([&] {
    if (std::this_thread::get_id() == caller) ++afterOnCaller;
  });
  std::atomic<bool> release{false};
  worker.Post([&] {
    note("busy");
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(test::WaitUntil([&] { return logged().size() == 1; }, milliseconds(5000)));
  EXPECT_FALSE(worker.TryClaim()) << "a task runs";
  worker.Post([&] { note("queued"); });
  release = true;
  ASSERT_TRUE(test::WaitUntil([&] { return logged().size() == 2; }, milliseconds(5000)));

  ASSERT_TRUE(test::WaitUntil([&] { return worker.TryClaim(); }, milliseconds(5000)));
  EXPECT_FALSE(worker.TryClaim()) << "claimed already";
  worker.Post([&] { note("first"); });
  worker.Post([&] { note("second"); });
  // Runs only if the claim holds nothing back.
  worker.SetTimer(Clock::now(), [&] { note("timer"); });
  note("claimed");
  std::this_thread::sleep_for(milliseconds(20));  // room for a wrong run to show
  EXPECT_EQ(logged().back(), "claimed");
  worker.Release(true);
  EXPECT_EQ(afterOnCaller, 1) << "the claimer's work counts as a task";
  ASSERT_TRUE(test::WaitUntil([&] { return logged().size() == 6; }, milliseconds(5000)));
  EXPECT_EQ(logged(), (std::vector<std::string>{"busy", "queued", "claimed", "timer", "first", "second"}));

  // Claimed while asleep, released with nothing posted: nothing runs, and
  // the worker still takes work.
  ASSERT_TRUE(test::WaitUntil([&] { return worker.TryClaim(); }, milliseconds(5000)));
  worker.Release(false);
  EXPECT_EQ(afterOnCaller, 1);
  worker.Post([&] { note("after"); });
  ASSERT_TRUE(test::WaitUntil([&] { return logged().size() == 7; }, milliseconds(5000)));
}

}  // namespace
}  // namespace tembrel
