#include "serial_worker.h"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif
#ifndef FUTEX_32
#define FUTEX_32 2
struct futex_waitv {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t __reserved;
};
#endif

namespace tembrel {

// The word moves at every wake-up; the system call is made only while the
// thread sleeps or is about to (it loads the word after raising sleeping,
// the waker reads sleeping after raising the word: one of them sees the other).
struct SerialWorker::DeferWakes::Wake {
  std::atomic<uint32_t> word{0};
  std::atomic<bool> sleeping{false};
  void Raise() {
    word.fetch_add(1);
    if (sleeping.load()) syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
};

namespace {
thread_local SerialWorker::DeferWakes* deferring = nullptr;
// Cleared when the kernel has no futex_waitv: doorbells then wait for the timer.
std::atomic<bool> haveWaitv{true};

timespec MonotonicOf(SerialWorker::Clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  if (ns <= 0) return timespec{0, 0};
  return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}
}  // namespace

SerialWorker::DeferWakes::DeferWakes() : outer_(deferring) { deferring = this; }

SerialWorker::DeferWakes::~DeferWakes() {
  deferring = outer_;
  Flush();
}

void SerialWorker::DeferWakes::Flush() {
  for (const auto& wake : pending_) wake->Raise();
  pending_.clear();
}

void SerialWorker::Notify() {
  if (deferring == nullptr) {
    wake_->Raise();
    return;
  }
  deferring->Defer(wake_);
}

void SerialWorker::DeferWakes::Defer(const std::shared_ptr<Wake>& wake) {
  if (std::find(pending_.begin(), pending_.end(), wake) == pending_.end()) pending_.push_back(wake);
}

SerialWorker::SerialWorker(std::function<void()> afterTask)
    : afterTask_(std::move(afterTask)), wake_(std::make_shared<DeferWakes::Wake>()), thread_([this] { Run(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_->Raise();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

bool SerialWorker::Post(std::function<void()>&& task) { return Queue(task, false); }

bool SerialWorker::PostLast(std::function<void()>&& task) { return Queue(task, true); }

bool SerialWorker::Queue(std::function<void()>& task, bool last) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
    closed_ = last;
  }
  Notify();
  return true;
}

void SerialWorker::SetTimer(Clock::time_point at, std::function<void()> task) {
  auto fresh = std::make_shared<std::function<void()>>(std::move(task));
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    fresh.swap(timer_);
    timerArmed_ = true;
    timerAt_ = at;
  }
  Notify();
}  // the task replaced (now in fresh) goes here, outside the lock

bool SerialWorker::RearmTimer(Clock::time_point at) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !timer_) return false;
    timerArmed_ = true;
    timerAt_ = at;
  }
  Notify();
  return true;
}

void SerialWorker::CancelTimer() {
  std::shared_ptr<std::function<void()>> old;
  std::lock_guard lock(mutex_);
  old.swap(timer_);
  timerArmed_ = false;
}

void SerialWorker::SetDoorbells(std::function<std::size_t(std::span<Doorbell>)> gather,
                                std::function<void()> rung) {
  {
    std::lock_guard lock(mutex_);
    gather_ = std::move(gather);
    rung_ = std::move(rung);
  }
  Notify();
}

void SerialWorker::Nudge() { Notify(); }

bool SerialWorker::TryClaim() {
  std::lock_guard lock(mutex_);
  if (closed_ || busy_ || claimed_ || !queue_.empty()) return false;
  claimed_ = true;
  return true;
}

void SerialWorker::Release(bool ran) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    claimed_ = false;
    wake = claimSeen_;
    claimSeen_ = false;
  }
  if (ran && afterTask_) {
    try {
      afterTask_();
    } catch (...) {
    }
  }
  if (wake) Notify();
}

bool SerialWorker::Wait(uint32_t seen, const Clock::time_point* at, bool bellsSet) {
  if (const int64_t slack = slack_.load(std::memory_order_relaxed); slack != slackSet_) {
    // 0 restores the thread's default slack.
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    slackSet_ = slack;
  }
  timespec until{};
  if (at) until = MonotonicOf(*at);
  Doorbell bells[kMaxDoorbells];
  // gather_ never changes once set, and bellsSet was read under the lock after it.
  const std::size_t count = bellsSet && haveWaitv.load(std::memory_order_relaxed) ? gather_(bells) : 0;
  if (count == 0) {
    // FUTEX_WAIT takes a relative time; FUTEX_WAIT_BITSET an absolute monotonic one.
    syscall(SYS_futex, &wake_->word, FUTEX_WAIT_BITSET_PRIVATE, seen, at ? &until : nullptr, nullptr,
            FUTEX_BITSET_MATCH_ANY);
    return false;
  }
  futex_waitv waiters[kMaxDoorbells + 1] = {};
  waiters[0] = {seen, uint64_t(reinterpret_cast<uintptr_t>(&wake_->word)), FUTEX_32 | FUTEX_PRIVATE_FLAG, 0};
  // Not private: the doorbells are in mappings shared with clients.
  for (std::size_t i = 0; i < count; ++i)
    waiters[i + 1] = {bells[i].seen, uint64_t(reinterpret_cast<uintptr_t>(bells[i].word)), FUTEX_32, 0};
  const long woke = syscall(SYS_futex_waitv, waiters, unsigned(count + 1), 0u, at ? &until : nullptr, CLOCK_MONOTONIC);
  if (woke == 0) return false;  // the worker's own word
  if (woke > 0) return true;
  if (errno == ENOSYS) haveWaitv.store(false);
  if (errno == ETIMEDOUT || errno == ENOSYS) return false;
  return true;  // EAGAIN (some word moved), EINTR, EFAULT (a region went): look
}

void SerialWorker::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialWorker::Run() {
  bool rung = false;
  for (;;) {
    std::function<void()> task;
    std::shared_ptr<std::function<void()>> timed;
    bool ring = false;
    {
      std::unique_lock lock(mutex_);
      busy_ = false;
      for (;;) {
        if (claimed_) {
          // Woken while another thread has the worker: Release wakes it again.
          claimSeen_ = true;
          wake_->sleeping.store(true);
          const uint32_t seen = wake_->word.load();
          lock.unlock();
          Wait(seen, nullptr, false);
          wake_->sleeping.store(false);
          lock.lock();
          continue;
        }
        if (closed_) timerArmed_ = false;
        if (timerArmed_ && Clock::now() >= timerAt_) {
          timerArmed_ = false;
          timed = timer_;
          break;
        }
        if (rung && !closed_ && rung_) {
          rung = false;
          ring = true;
          break;
        }
        if (!queue_.empty()) {
          task = std::move(queue_.front());
          queue_.pop_front();
          break;
        }
        if (closed_) break;
        // A wake-up after this load changes the word, and the wait returns.
        wake_->sleeping.store(true);
        const uint32_t seen = wake_->word.load();
        const bool armed = timerArmed_;
        const Clock::time_point at = timerAt_;
        const bool bellsSet = bool(gather_);
        lock.unlock();
        rung = Wait(seen, armed ? &at : nullptr, bellsSet);
        wake_->sleeping.store(false);
        lock.lock();
      }
      if (!task && !timed && !ring) break;  // closed and drained
      busy_ = true;
    }
    // Tasks turn their own failures into replies; nothing may end the thread early.
    try {
      if (timed)
        (*timed)();
      else if (ring)
        rung_();
      else
        task();
      if (afterTask_) afterTask_();
    } catch (...) {
    }
    task = nullptr;
  }
  finished_.store(true);
}

}  // namespace tembrel
