#include "scan_engine.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace tembrel {

namespace {

constexpr uint64_t kEventMark = ~uint64_t(0);  // the thread's own eventfd in its epoll set
constexpr int kEvents = 256;
// How late a thread's timer may fire, so that gateways due close together
// are served by one wake-up; far below the half period a scan counts late at.
constexpr unsigned long kTimerSlackNs = 100'000;
// Slots a thread takes before the next one is given any: a thread that
// serves several gateways finds their answers waiting more often and sleeps
// less per scan than several threads that each serve one.
constexpr std::size_t kSlotsBeforeSpreading = 64;

unsigned DefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return unsigned(std::clamp(cpus, 1, 8));
}

}  // namespace

struct ScanEngine::Slot::Thread {
  struct Entry {
    Clock::time_point at;
    uint32_t index;
    uint64_t generation;
    bool operator>(const Entry& other) const { return at > other.at; }
  };

  std::mutex mutex;
  int epoll = -1;
  int event = -1;
  std::vector<std::shared_ptr<Slot>> slots;  // by index; empty where removed
  std::vector<uint32_t> freeIndexes;
  std::vector<Entry> heap;  // a min-heap on at; entries whose generation moved on are stale
  std::size_t live = 0;     // entries in the heap that are not stale
  bool sleeping = false;
  Clock::time_point sleepUntil = Clock::time_point::max();
  bool stopping = false;
  std::thread::id id;
  std::thread thread;

  Thread() {
    epoll = epoll_create1(EPOLL_CLOEXEC);
    event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll < 0 || event < 0) {
      Close();
      throw std::runtime_error("the scan engine cannot make its epoll set");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kEventMark;
    epoll_ctl(epoll, EPOLL_CTL_ADD, event, &ev);
  }
  ~Thread() { Close(); }
  void Close() {
    if (epoll >= 0) close(epoll);
    if (event >= 0) close(event);
    epoll = event = -1;
  }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(event, &one, sizeof one);
  }

  // Under mutex: an entry for slot at `at`; true when the loop must wake for it.
  bool PushLocked(Slot& slot, Clock::time_point at) {
    heap.push_back(Entry{at, slot.index_, slot.generation_});
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
    ++live;
    slot.queued_ = true;
    // Stale entries outnumber the live ones: the heap is made again of the
    // live ones, so that time-outs that never came do not pile up.
    if (heap.size() > 64 && heap.size() > 4 * live) {
      std::erase_if(heap, [&](const Entry& e) { return !Current(e); });
      std::make_heap(heap.begin(), heap.end(), std::greater<>());
      live = heap.size();
    }
    return sleeping && at < sleepUntil && std::this_thread::get_id() != id;
  }

  bool Current(const Entry& e) const {
    return e.index < slots.size() && slots[e.index] && slots[e.index]->generation_ == e.generation;
  }

  // Under mutex: what slot waited for is over, or replaced.
  void ConsumeLocked(Slot& slot) {
    ++slot.generation_;
    slot.waiting_ = false;
    if (slot.queued_ && live > 0) --live;
    slot.queued_ = false;
  }

  static void Call(const std::shared_ptr<Slot>& slot, void (Handler::*member)()) {
    const std::shared_ptr<void> alive = slot->owner_.lock();
    if (!alive) return;
    try {
      (slot->handler_->*member)();
    } catch (...) {
    }
  }

  void Run() {
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    std::vector<std::shared_ptr<Slot>> due, readable;
    epoll_event events[kEvents];
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopping) break;
      const auto now = Clock::now();
      due.clear();
      while (!heap.empty() && heap.front().at <= now) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<>());
        const Entry e = heap.back();
        heap.pop_back();
        if (!Current(e)) continue;
        Slot& slot = *slots[e.index];
        ConsumeLocked(slot);
        due.push_back(slots[e.index]);
      }
      if (!due.empty()) {
        lock.unlock();
        for (const auto& slot : due) Call(slot, &Handler::OnTime);
        due.clear();
        lock.lock();
        continue;
      }
      sleeping = true;
      sleepUntil = heap.empty() ? Clock::time_point::max() : heap.front().at;
      const bool timed = !heap.empty();
      timespec wait{};
      if (timed) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sleepUntil - now).count();
        wait = timespec{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
      }
      lock.unlock();
      int n = epoll_pwait2(epoll, events, kEvents, timed ? &wait : nullptr, nullptr);
      if (n < 0 && errno == ENOSYS) {
        const auto ms = (wait.tv_sec * 1000 + (wait.tv_nsec + 999'999) / 1'000'000);
        n = epoll_wait(epoll, events, kEvents, timed ? int(std::min<long>(ms, 1 << 30)) : -1);
      }
      lock.lock();
      sleeping = false;
      readable.clear();
      for (int i = 0; i < n; ++i) {
        const uint64_t data = events[i].data.u64;
        if (data == kEventMark) {
          uint64_t count = 0;
          [[maybe_unused]] ssize_t got = read(event, &count, sizeof count);
          continue;
        }
        if (data >= slots.size() || !slots[data] || !slots[data]->waiting_) continue;
        ConsumeLocked(*slots[data]);
        readable.push_back(slots[data]);
      }
      if (readable.empty()) continue;
      lock.unlock();
      for (const auto& slot : readable) Call(slot, &Handler::OnReadable);
      readable.clear();
      lock.lock();
    }
  }
};

ScanEngine::ScanEngine(unsigned threads) {
  if (threads == 0) threads = DefaultThreads();
  for (unsigned i = 0; i < threads; ++i) {
    auto thread = std::make_shared<Slot::Thread>();
    Slot::Thread* raw = thread.get();
    raw->thread = std::thread([raw] { raw->Run(); });
    {
      std::lock_guard lock(raw->mutex);
      raw->id = raw->thread.get_id();
    }
    threads_.push_back(std::move(thread));
  }
}

ScanEngine::~ScanEngine() { Stop(); }

void ScanEngine::Stop() {
  for (auto& thread : threads_) {
    {
      std::lock_guard lock(thread->mutex);
      if (thread->stopping && !thread->thread.joinable()) continue;
      thread->stopping = true;
    }
    thread->Wake();
    if (thread->thread.joinable()) thread->thread.join();
    // The threads are gone: what still waited for an answer is told its time ran out.
    std::vector<std::shared_ptr<Slot>> waiting;
    {
      std::lock_guard lock(thread->mutex);
      for (auto& slot : thread->slots)
        if (slot && slot->waiting_) {
          thread->ConsumeLocked(*slot);
          waiting.push_back(slot);
        }
      thread->heap.clear();
      thread->live = 0;
      thread->slots.clear();  // the slots hold their thread: no cycle is left
    }
    for (const auto& slot : waiting) Slot::Thread::Call(slot, &Handler::OnTime);
  }
}

std::shared_ptr<ScanEngine::Slot> ScanEngine::Add(Handler* handler, std::weak_ptr<void> owner) {
  // The first thread with room, else the one with the fewest slots.
  std::shared_ptr<Slot::Thread> thread;
  {
    std::lock_guard lock(mutex_);
    std::size_t fewest = SIZE_MAX;
    for (const auto& t : threads_) {
      std::lock_guard slots(t->mutex);
      const std::size_t used = t->slots.size() - t->freeIndexes.size();
      if (used < kSlotsBeforeSpreading) {
        thread = t;
        break;
      }
      if (used < fewest) {
        fewest = used;
        thread = t;
      }
    }
  }
  std::lock_guard lock(thread->mutex);
  uint32_t index = uint32_t(thread->slots.size());
  if (!thread->freeIndexes.empty()) {
    index = thread->freeIndexes.back();
    thread->freeIndexes.pop_back();
  } else {
    thread->slots.emplace_back();
  }
  std::shared_ptr<Slot> slot(new Slot(thread, handler, std::move(owner), index));
  thread->slots[index] = slot;
  return slot;
}

bool ScanEngine::Slot::ListedLocked() const {
  return index_ < thread_->slots.size() && thread_->slots[index_].get() == this;
}

void ScanEngine::Slot::Arm(Clock::time_point at) {
  bool wake = false;
  {
    std::lock_guard lock(thread_->mutex);
    if (thread_->stopping || !ListedLocked()) return;
    thread_->ConsumeLocked(*this);
    wake = thread_->PushLocked(*this, at);
  }
  if (wake) thread_->Wake();
}

void ScanEngine::Slot::Wait(int socket, uint64_t socketId, Clock::time_point until) {
  std::lock_guard lock(thread_->mutex);
  if (!ListedLocked()) return;
  if (socket != socket_ || socketId != socketId_) {
    // A socket of its own is registered once, edge-triggered: each datagram
    // that arrives wakes the thread once, whether or not the slot waits then.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = index_;
    if (epoll_ctl(thread_->epoll, EPOLL_CTL_ADD, socket, &ev) != 0 && errno == EEXIST)
      epoll_ctl(thread_->epoll, EPOLL_CTL_MOD, socket, &ev);
    socket_ = socket;
    socketId_ = socketId;
  }
  thread_->ConsumeLocked(*this);
  waiting_ = true;
  thread_->PushLocked(*this, until);
}

void ScanEngine::Slot::Cancel() {
  std::lock_guard lock(thread_->mutex);
  if (ListedLocked()) thread_->ConsumeLocked(*this);
}

void ScanEngine::Slot::Remove() {
  std::shared_ptr<Slot> self;
  std::lock_guard lock(thread_->mutex);
  if (!ListedLocked()) return;
  thread_->ConsumeLocked(*this);
  self.swap(thread_->slots[index_]);  // destroyed after the lock: the caller holds it too
  thread_->freeIndexes.push_back(index_);
}

}  // namespace tembrel
