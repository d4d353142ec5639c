#pragma once
// A thread that runs posted tasks one after another, in the order posted.
// Each VekIoComm object has one, so calls on one gateway keep their order and
// a gateway that does not answer holds up only its own calls.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tembrel {

class SerialWorker {
 public:
  // afterTask runs on the thread after each task (the bus loop's wake-up for
  // a reply the bus library could only queue).
  explicit SerialWorker(std::function<void()> afterTask = {});
  // Runs what is queued, then ends the thread and joins it. Owners keep the
  // worker alive past its tasks: a task must not destroy its own worker.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues a task; false once the worker takes no more (after PostLast). A
  // task refused is left with the caller, so that what it holds (a bus
  // message, say) is destroyed where the caller chooses, not under its locks.
  bool Post(std::function<void()>&& task);
  // Queues the worker's last task: the thread ends after running it.
  bool PostLast(std::function<void()>&& task);
  // One timed task, run between posted tasks once its time has come (before
  // posted tasks that are still waiting then). Setting it again replaces it;
  // a worker that takes no more tasks drops it.
  using Clock = std::chrono::steady_clock;
  void SetTimer(Clock::time_point at, std::function<void()> task);
  // The timed task set last, due again at `at` (it is kept once it ran);
  // false when there is none.
  bool RearmTimer(Clock::time_point at);
  void CancelTimer();
  // True once the thread has run its last task and is about to end.
  bool Finished() const { return finished_.load(); }
  // Joins the thread if it ended (or is ending) and is not the caller.
  void Join();

  // While one lives on a thread, the workers that thread gives work to are
  // woken at Flush or when it ends, not at once: the bus loop holds the bus
  // library's lock while it dispatches, and a worker woken then would
  // pre-empt it, build its reply and block on that lock.
  class DeferWakes {
   public:
    DeferWakes();
    ~DeferWakes();
    void Flush();
    // Keeps a wake-up for Flush (once per condition variable).
    void Defer(const std::shared_ptr<std::condition_variable>& wake);
    DeferWakes(const DeferWakes&) = delete;
    DeferWakes& operator=(const DeferWakes&) = delete;

   private:
    DeferWakes* outer_;
    std::vector<std::shared_ptr<std::condition_variable>> pending_;
  };

 private:
  bool Queue(std::function<void()>& task, bool last);
  void Notify();
  void Run();

  const std::function<void()> afterTask_;
  std::mutex mutex_;
  // Shared, so a deferred wake-up outlives a worker destroyed meanwhile.
  const std::shared_ptr<std::condition_variable> wake_ = std::make_shared<std::condition_variable>();
  std::deque<std::function<void()>> queue_;
  std::shared_ptr<std::function<void()>> timer_;  // kept across runs, re-armed without a copy
  bool timerArmed_ = false;
  Clock::time_point timerAt_{};
  bool closed_ = false;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace tembrel
