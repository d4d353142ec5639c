#include "serial_worker.h"

#include <utility>

namespace tembrel {

SerialWorker::SerialWorker() : thread_([this] { Run(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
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
  wake_.notify_one();
  return true;
}

void SerialWorker::SetTimer(Clock::time_point at, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    timer_ = std::move(task);
    timerAt_ = at;
  }
  wake_.notify_one();
}

void SerialWorker::CancelTimer() {
  std::function<void()> old;
  std::lock_guard lock(mutex_);
  old.swap(timer_);
}

void SerialWorker::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialWorker::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (closed_) timer_ = nullptr;
        if (timer_ && Clock::now() >= timerAt_) {
          task.swap(timer_);
          break;
        }
        if (!queue_.empty()) {
          task = std::move(queue_.front());
          queue_.pop_front();
          break;
        }
        if (closed_) break;
        if (timer_)
          wake_.wait_until(lock, timerAt_);
        else
          wake_.wait(lock);
      }
      if (!task) break;  // closed and drained
    }
    // Tasks turn their own failures into replies; nothing may end the thread early.
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
  }
  finished_.store(true);
}

}  // namespace tembrel
