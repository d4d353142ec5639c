#pragma once
// A thread that runs posted tasks one after another, in the order posted.
// Each VekIoComm object has one, so calls on one gateway keep their order and
// a gateway that does not answer holds up only its own calls.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace tembrel {

// A futex word in memory shared with another process (a client's doorbell)
// and the value it had when last looked at.
struct Doorbell {
  const uint32_t* word = nullptr;
  uint32_t seen = 0;
};

class SerialWorker {
 public:
  static constexpr std::size_t kMaxDoorbells = 64;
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
  // Doorbells the idle thread waits on beside its timer and its tasks
  // (futex_waitv): gather fills them before each wait (on the thread, may
  // give none); rung runs on the thread, as a task, after a wait that one
  // may have ended (a doorbell moved, or the wait was cut short). Set once,
  // before the first Nudge; the callbacks live as long as the worker.
  void SetDoorbells(std::function<std::size_t(std::span<Doorbell>)> gather, std::function<void()> rung);
  // The thread gathers its doorbells again (one was added).
  void Nudge();
  // How late the timer may fire so that the kernel serves timers due close
  // together with one interrupt (PR_SET_TIMERSLACK, applied by the thread
  // before it sleeps); 0: the system's default.
  void SetTimerSlack(std::chrono::nanoseconds slack) { slack_.store(slack.count(), std::memory_order_relaxed); }
  // Another thread does the worker's part for a while (an event loop that
  // scans many gateways): true when the worker was idle, nothing queued or
  // running. Until Release the thread runs nothing; what is posted meanwhile
  // waits and keeps its order. Release(ran): afterTask runs on the caller
  // when it did something, and the thread is woken only if it has work.
  bool TryClaim();
  void Release(bool ran);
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
    DeferWakes(const DeferWakes&) = delete;
    DeferWakes& operator=(const DeferWakes&) = delete;

   private:
    friend class SerialWorker;
    struct Wake;
    // Keeps a wake-up for Flush (once per worker).
    void Defer(const std::shared_ptr<Wake>& wake);
    DeferWakes* outer_;
    std::vector<std::shared_ptr<Wake>> pending_;
  };

 private:
  bool Queue(std::function<void()>& task, bool last);
  void Notify();
  void Run();
  // Sleeps until woken, the doorbells move or `at` (none: no time-out);
  // true when a doorbell may have moved.
  bool Wait(uint32_t seen, const Clock::time_point* at, bool bellsSet);

  const std::function<void()> afterTask_;
  std::mutex mutex_;
  // The thread's futex word, raised by every wake-up. Shared, so a deferred
  // wake-up outlives a worker destroyed meanwhile.
  const std::shared_ptr<DeferWakes::Wake> wake_;
  std::function<std::size_t(std::span<Doorbell>)> gather_;
  std::function<void()> rung_;
  std::deque<std::function<void()>> queue_;
  std::shared_ptr<std::function<void()>> timer_;  // kept across runs, re-armed without a copy
  bool timerArmed_ = false;
  Clock::time_point timerAt_{};
  bool closed_ = false;
  bool busy_ = false;        // the thread runs something
  bool claimed_ = false;     // another thread has it (TryClaim)
  bool claimSeen_ = false;   // the thread woke during the claim
  std::atomic<int64_t> slack_{0};
  int64_t slackSet_ = 0;  // the thread's own
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace tembrel
