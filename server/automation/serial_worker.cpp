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

void SerialWorker::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialWorker::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) break;  // closed and drained
      task = std::move(queue_.front());
      queue_.pop_front();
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
