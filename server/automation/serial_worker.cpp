#include "serial_worker.h"

#include <algorithm>
#include <utility>

namespace tembrel {

namespace {
thread_local SerialWorker::DeferWakes* deferring = nullptr;
}  // namespace

SerialWorker::DeferWakes::DeferWakes() : outer_(deferring) { deferring = this; }

SerialWorker::DeferWakes::~DeferWakes() {
  deferring = outer_;
  Flush();
}

void SerialWorker::DeferWakes::Flush() {
  for (const auto& wake : pending_) wake->notify_one();
  pending_.clear();
}

void SerialWorker::Notify() {
  if (deferring == nullptr) {
    wake_->notify_one();
    return;
  }
  deferring->Defer(wake_);
}

void SerialWorker::DeferWakes::Defer(const std::shared_ptr<std::condition_variable>& wake) {
  if (std::find(pending_.begin(), pending_.end(), wake) == pending_.end()) pending_.push_back(wake);
}

SerialWorker::SerialWorker(std::function<void()> afterTask)
    : afterTask_(std::move(afterTask)), thread_([this] { Run(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_->notify_all();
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

void SerialWorker::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialWorker::Run() {
  for (;;) {
    std::function<void()> task;
    std::shared_ptr<std::function<void()>> timed;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (closed_) timerArmed_ = false;
        if (timerArmed_ && Clock::now() >= timerAt_) {
          timerArmed_ = false;
          timed = timer_;
          break;
        }
        if (!queue_.empty()) {
          task = std::move(queue_.front());
          queue_.pop_front();
          break;
        }
        if (closed_) break;
        if (timerArmed_)
          wake_->wait_until(lock, timerAt_);
        else
          wake_->wait(lock);
      }
      if (!task && !timed) break;  // closed and drained
    }
    // Tasks turn their own failures into replies; nothing may end the thread early.
    try {
      if (timed)
        (*timed)();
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
