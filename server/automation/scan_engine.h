#pragma once
// A few threads that time and wait for the scans of every gateway, in place
// of a thread of its own per gateway woken three times a scan: each thread
// keeps its gateways' next times in a heap and their sockets in one epoll
// set (edge-triggered, registered once per socket), so one wake-up serves
// every gateway due or answered by then. What a gateway does at its time or
// answer is its handler's business; the engine only calls it. No D-Bus here.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tembrel {

class ScanEngine {
 public:
  using Clock = std::chrono::steady_clock;

  // Called on the slot's engine thread, never two at once for one slot,
  // and only while the owner given at Add lives (kept alive for the call).
  class Handler {
   public:
    virtual ~Handler() = default;
    // The time set with Arm or Wait came.
    virtual void OnTime() = 0;
    // The socket given to Wait became readable (or may have).
    virtual void OnReadable() = 0;
  };

  class Slot;

  // threads: 0 picks one per CPU this process may run on, at most eight.
  explicit ScanEngine(unsigned threads = 0);
  // Stop() first if it has not run.
  ~ScanEngine();
  ScanEngine(const ScanEngine&) = delete;
  ScanEngine& operator=(const ScanEngine&) = delete;

  // A slot for one gateway, on the first thread with fewer than 64, else
  // on the one with the fewest. owner: what
  // keeps handler alive; a slot whose owner went is passed over.
  std::shared_ptr<Slot> Add(Handler* handler, std::weak_ptr<void> owner);
  // Ends the threads; a slot waiting for its socket gets OnTime first, on
  // its thread, as if its time had run out. Later Arms do nothing.
  void Stop();
  unsigned Threads() const { return unsigned(threads_.size()); }

  class Slot {
   public:
    // OnTime at `at`; replaces what the slot waited for. Callable from any thread.
    void Arm(Clock::time_point at);
    // OnReadable when socket (its id as UdpComm::SocketId) becomes readable,
    // OnTime at `until` if it has not by then. On the slot's thread only.
    void Wait(int socket, uint64_t socketId, Clock::time_point until);
    // Nothing more until the next Arm. Callable from any thread.
    void Cancel();
    // The slot goes for good (its handler is going): no later time or
    // datagram reaches it, and a call already taken up runs only while the
    // owner lives.
    void Remove();

   private:
    friend class ScanEngine;
    struct Thread;
    Slot(std::shared_ptr<Thread> thread, Handler* handler, std::weak_ptr<void> owner, uint32_t index)
        : thread_(std::move(thread)), handler_(handler), owner_(std::move(owner)), index_(index) {}
    bool ListedLocked() const;
    const std::shared_ptr<Thread> thread_;  // outlives the engine while a slot holds it
    Handler* const handler_;
    const std::weak_ptr<void> owner_;
    const uint32_t index_;
    // Under the thread's lock:
    uint64_t generation_ = 0;  // raised by every Arm, Wait and Cancel: older heap entries are stale
    bool waiting_ = false;     // a Wait's socket, not a timer
    bool queued_ = false;      // has a current entry in the heap
    int socket_ = -1;          // registered in the thread's epoll set, with socketId_
    uint64_t socketId_ = 0;
  };

 private:
  std::vector<std::shared_ptr<Slot::Thread>> threads_;
  std::mutex mutex_;
};

}  // namespace tembrel
