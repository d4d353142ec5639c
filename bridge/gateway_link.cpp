/*
 * Keeps one gateway's connection to tembrel open and turns what happens on it into GatewayEvents
 * calls. Of its two threads, Run opens, writes, reopens after failures and closes, while Keep
 * renews the fail-safe lease and fetches counters and safety state. Subscription signals enter
 * through the Signal methods, which hold back in early_ what arrives before Open has announced the
 * gateway. mutex_ guards requests, flags and comm_, and signalMutex_ keeps events in order; where
 * both are held, signalMutex_ is taken first. confirmed_ is touched by the worker alone and
 * carries the outputs' last known values to the next open.
 */
#include "gateway_link.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "log.h"
#include "tembrel_image_layout.h"

namespace tembrel {
namespace {

// Failed opens wait 250, 500, 1000, 2000, 4000 and 8000 ms, then 15 s each time; a successful open
// starts again at 250.
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
constexpr auto kMaxBackoff = std::chrono::seconds(15);
constexpr auto kStatsEvery = std::chrono::seconds(10);

// Failures after which the object is gone and the link opens again; the
// gateway's own failure (or a refused argument) leaves it open.
bool ObjectGone(const client::ClientError& e) {
  using K = client::ClientError::Kind;
  return e.GetKind() != K::kFailed && e.GetKind() != K::kBadArguments;
}

// The shared image mapped read-only, for the open's look at the outputs.
class ImageMapping {
 public:
  explicit ImageMapping(int fd) {
    void* p = mmap(nullptr, TEMBREL_IMAGE_REGION_BYTES, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) throw std::runtime_error(std::string("cannot map the shared image: ") + std::strerror(errno));
    header_ = static_cast<const tembrel_image_header*>(p);
    if (header_->magic != TEMBREL_IMAGE_MAGIC || header_->version != TEMBREL_IMAGE_VERSION) {
      // The destructor does not run when the constructor throws, so the mapping has to be given
      // back here.
      munmap(p, TEMBREL_IMAGE_REGION_BYTES);
      throw std::runtime_error("the shared image has another layout");
    }
  }
  ~ImageMapping() { munmap(const_cast<tembrel_image_header*>(header_), TEMBREL_IMAGE_REGION_BYTES); }
  ImageMapping(const ImageMapping&) = delete;
  ImageMapping& operator=(const ImageMapping&) = delete;

  struct Snapshot {
    // seq is the lock counter that Wait sleeps on; sequence numbers the scans and is what
    // OutputsAfter compares with the result of the write.
    uint32_t seq = 0;
    uint64_t sequence = 0;
    uint32_t flags = 0;
    uint16_t imageBytes = 0;
    uint8_t outputs[TEMBREL_IMAGE_BYTES] = {};
  };
  // A consistent copy (the seqlock's read side).
  Snapshot Read() const {
    Snapshot s;
    for (;;) {
      // An odd counter means the writer is in the middle of an update. The acquire order keeps the
      // copying below from moving ahead of this load.
      const uint32_t before = __atomic_load_n(&header_->seq, __ATOMIC_ACQUIRE);
      if (before & 1) continue;
      s.seq = before;
      s.sequence = header_->sequence;
      s.flags = header_->flags;
      // The length is limited to the local array, because OutputsAfter uses it to read from that
      // array.
      s.imageBytes = std::min<uint16_t>(header_->image_bytes, TEMBREL_IMAGE_BYTES);
      std::memcpy(s.outputs, header_->outputs, sizeof s.outputs);
      // Keeps the copy ahead of the second load. If the counter is still the same then, no update
      // ran in between and the copy is whole; otherwise it is taken again.
      __atomic_thread_fence(__ATOMIC_ACQUIRE);
      if (__atomic_load_n(&header_->seq, __ATOMIC_RELAXED) == before) return s;
    }
  }
  // Until seq moves from `seen` or the deadline passes.
  void Wait(uint32_t seen, std::chrono::steady_clock::time_point deadline) const {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    // The kernel returns at once if the counter no longer equals seen, so an update between Read
    // and this call is not slept through. The plain, non-private futex works across processes. The
    // result is ignored, since the caller reads the image again whatever ended the wait.
    syscall(SYS_futex, &header_->seq, FUTEX_WAIT, seen, &ts, nullptr, 0);
  }

 private:
  const tembrel_image_header* header_ = nullptr;
};

}  // namespace

GatewayLink::GatewayLink(std::shared_ptr<sdbus::IConnection> bus, GatewaySettings settings, GatewayEvents& events)
    : bus_(std::move(bus)), settings_(std::move(settings)), events_(events) {}

GatewayLink::~GatewayLink() { Stop(); }

void GatewayLink::Start() {
  worker_ = std::thread([this] { Run(); });
  keeper_ = std::thread([this] { Keep(); });
}

// Can be called repeatedly. The flag is set under the lock so that a thread about to wait cannot
// miss it. Must not be called from an event handler: that may run on a thread joined here, or hold
// signalMutex_, which Close needs.
void GatewayLink::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  keep_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  if (worker_.joinable()) worker_.join();
}

void GatewayLink::BrokerUp(bool up) {
  std::lock_guard lock(mutex_);
  brokerUp_ = up;
  keep_.notify_all();
}

void GatewayLink::Heartbeat() {
  std::lock_guard lock(mutex_);
  // Has to be read before the new time is stored, or a heartbeat that returns after a gap would
  // look like one that was there all along.
  const bool was = Live();
  lastHeartbeat_ = std::chrono::steady_clock::now();
  if (!was) keep_.notify_all();  // renew at once
}

// Call with mutex_ held. With heartbeatMs 5000, a message 4999 ms old counts and one 5000 ms old
// does not; before the first message the link is not live.
bool GatewayLink::Live() const {
  if (!brokerUp_) return false;
  if (!settings_.heartbeatMs) return true;
  return lastHeartbeat_ &&
         std::chrono::steady_clock::now() - *lastHeartbeat_ < std::chrono::milliseconds(*settings_.heartbeatMs);
}

void GatewayLink::Enqueue(WriteRequest request) {
  {
    std::lock_guard lock(mutex_);
    // The first request of a batch sets the time and later ones do not move it: with a 50 ms
    // period, requests at 0, 20 and 45 ms go out together at 50 ms.
    if (pending_.empty()) flushAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.periodMs);
    pending_.push_back(std::move(request));
  }
  wake_.notify_all();
}

void GatewayLink::OwnerChanged(const std::string& newOwner) {
  {
    std::lock_guard lock(mutex_);
    owner_ = newOwner;
    ownerKnown_ = true;
    // News of the process the link is already open on changes nothing. While closed, server_ is
    // empty, so any news sets reopen_ and ends the wait for the next attempt early.
    if (!server_.empty() && server_ == newOwner) return;
    reopen_ = true;
  }
  wake_.notify_all();
}

// The worker's loop. The lock is released around opening, closing, writing and events, since these
// block or take the mutexes themselves. After each such step the loop starts over, because the
// state may have changed meanwhile.
void GatewayLink::Run() {
  auto backoff = kFirstBackoff;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!comm_) {
      // Cleared before opening, so that a change of owner during Open is judged afterwards and not
      // lost.
      reopen_ = false;
      lock.unlock();
      const bool open = Open();
      lock.lock();
      if (open) {
        backoff = kFirstBackoff;
        // The owner may have changed while opening; only a change away from
        // the process the link opened on counts.
        reopen_ = ownerKnown_ && owner_ != server_;
      } else {
        // Requests that come while closed are answered at once, never kept
        // for later.
        const auto retryAt = std::chrono::steady_clock::now() + backoff;
        // Waking with requests refuses them and waits on for the same retryAt. Waking without any
        // means the time is up, the link is stopping or the owner changed, and the next attempt
        // follows.
        for (;;) {
          wake_.wait_until(lock, retryAt, [this] { return stopping_ || reopen_ || !pending_.empty(); });
          if (pending_.empty()) break;
          std::vector<WriteRequest> refused = std::move(pending_);
          // A moved-from vector has no guaranteed content, so it is emptied explicitly.
          pending_.clear();
          lock.unlock();
          for (const WriteRequest& r : refused) events_.WriteFailed(settings_.name, r, "not connected to tembrel");
          lock.lock();
        }
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
        continue;
      }
    }
    // Waits for the first request, then for the end of its period; and for
    // the moment a run of failed scans makes the gateway unavailable.
    const size_t waiting = pending_.size();
    const bool armed = offlineArmed_;
    // Compares with the values taken before the wait, so that both arming and disarming the
    // offline deadline wake the worker and let it choose a new time.
    const auto woken = [&] {
      return stopping_ || reopen_ || pending_.size() != waiting || offlineArmed_ != armed || safeApplied_;
    };
    // With no request and no deadline there is nothing to time, so the wait is open-ended.
    // Otherwise it ends at the earlier of the times that apply.
    if (waiting == 0 && !armed)
      wake_.wait(lock, woken);
    else
      wake_.wait_until(lock, waiting == 0 ? offlineAt_ : armed ? std::min(flushAt_, offlineAt_) : flushAt_, woken);
    if (stopping_) break;
    if (safeApplied_) {
      // The gateway's outputs took their safe values: they are what a later
      // write-back restores, and what the broker shows.
      safeApplied_ = false;
      std::map<int, bool> safe;
      // Points beyond the gateway's count are left out, as they were when Arm sent the safe
      // values.
      for (const auto& [p, on] : settings_.safe)
        if (size_t(p) < ioCount_) safe[p] = confirmed_[p] = on;
      lock.unlock();
      std::map<int, bool> shown;
      // All safe points are remembered for the write-back, but just the configured outputs among
      // them are reported.
      for (int p : settings_.outputs)
        if (safe.count(p)) shown[p] = safe[p];
      if (!shown.empty()) events_.Written(settings_.name, shown);
      lock.lock();
      continue;
    }
    if (offlineArmed_ && std::chrono::steady_clock::now() >= offlineAt_) {
      offlineArmed_ = false;
      lock.unlock();
      // mutex_ is free by now, so a restored scan may have come in between; the method checks
      // again.
      ReportUnavailable();
      lock.lock();
      continue;
    }
    if (reopen_) {
      lock.unlock();
      // Leaves comm_ empty, so the next pass opens again without a backoff.
      Close("tembrel's name changed owner", true);
      lock.lock();
      continue;
    }
    // The wait also ends for other reasons, such as a further request, so the time is tested again
    // here.
    if (!pending_.empty() && std::chrono::steady_clock::now() >= flushAt_) {
      std::vector<WriteRequest> batch = std::move(pending_);
      pending_.clear();
      lock.unlock();
      Flush(std::move(batch));
      lock.lock();
    }
  }
  // The loop ends with the lock held. What is still queued gets an answer too, so no request
  // disappears at a stop.
  std::vector<WriteRequest> refused = std::move(pending_);
  lock.unlock();
  for (const WriteRequest& r : refused) events_.WriteFailed(settings_.name, r, "the bridge is stopping");
  Close("the bridge is stopping", false);
}

// Runs on the worker without mutex_. Any exception ends the attempt, and the local holders then
// release what was made. comm_ and subscription_ are set near the end, so a failed attempt leaves
// the link closed.
bool GatewayLink::Open() {
  const std::string& name = settings_.name;
  // The library names the failed step (ClientError::Member); the steps of
  // the bridge's own name the others.
  std::string step;
  try {
    // CreateInstance activates tembrel; everything after goes to the process
    // that answered it.
    client::ServerObject server = client::ServerObject::Create(bus_);
    GatewayInfo info;
    // The version number after the text's '=', as Orlenda shows it.
    info.version = client::TextAfterFirstEquals(server.Version());
    client::CommObject comm = server.OpenComm(settings_.address, settings_.allocation, settings_.timeoutMs);
    server.Reset();  // the Comm object keeps the server's objects alive
    const std::string owner = comm.Reference().Server();
    {
      std::lock_guard lock(signalMutex_);
      // Until signalsLive_ is set, signals collect in early_. It is emptied before subscribing, so
      // that leftovers of an earlier connection cannot count for this one.
      signalsLive_ = false;
      early_ = Early{};
    }
    const client::ConnectionInfo connection = comm.Info();
    info.address = connection.address;
    info.allocation = connection.allocation;
    info.ioCount = connection.ioCount;
    const uint32_t ioCount = connection.ioCount;
    // The write-back before the subscription, so that the subscription's
    // first scan, which comes at once, shows what the write-back sent.
    uint64_t written = 0;
    std::map<int, bool> outputs = WriteBack(comm, ioCount, &written);
    client::SubscriptionHandlers handlers;
    handlers.inputsChanged = [this](const client::InputsChange& c) { SignalInputs(c.sequence, c.inputs); };
    handlers.stateChanged = [this](uint64_t sequence, int32_t state) { SignalState(sequence, state); };
    handlers.scanFailed = [this](uint64_t, const std::string& description) { SignalFailed(description); };
    handlers.scanRestored = [this](uint64_t) { SignalRestored(); };
    // The signal just sets a flag; the keeper then fetches the state itself and compares it with
    // the last one reported.
    const auto safetyChanged = [this] {
      std::lock_guard lock(mutex_);
      safetyDirty_ = true;
      keep_.notify_all();
    };
    handlers.safeStateEntered = [safetyChanged](uint64_t, const std::string&) { safetyChanged(); };
    handlers.safeStateCleared = [safetyChanged](uint64_t) { safetyChanged(); };
    std::unique_ptr<client::Subscription> subscription = comm.Subscribe(settings_.periodMs, std::move(handlers));
    step = "OpenImage";
    LearnOutputs(comm, ioCount, written, &outputs);
    step.clear();
    auto [sequence, state, inputs] = comm.Read();
    // Armed this late because the keeper cannot renew the lease before comm_ is set, and
    // LearnOutputs may wait longer than a lease lasts.
    if (!settings_.safe.empty()) Arm(comm, ioCount);
    ioCount_ = ioCount;
    // The first counters and fail-safe state go out before the gateway is
    // online, so that a subscriber that saw it online finds them retained.
    ReportStatistics(owner, info.address);
    if (!settings_.safe.empty()) ReportSafety(comm.Safety(), true);
    {
      std::lock_guard lock(mutex_);
      server_ = owner;
    }
    // Held to the end of the block, so signals arriving now wait until Opened has gone out.
    std::lock_guard lock(signalMutex_);
    // Signals and Read can overlap, and the higher sequence wins: with 12 from Read, early inputs
    // of 13 replace it and those of 11 are dropped.
    if (early_.inputsSeen && early_.inputsSequence > sequence) inputs = early_.inputs;
    if (early_.stateSeen && early_.stateSequence > sequence) state = early_.state;
    signalsLive_ = true;
    {
      std::lock_guard lock2(mutex_);
      // Shared, so that the keeper can go on using the object for a call while Close lets go of
      // it.
      comm_ = std::make_shared<const client::CommObject>(std::move(comm));
      address_ = info.address;
      statsAt_ = std::chrono::steady_clock::now() + kStatsEvery;
    }
    keep_.notify_all();
    subscription_ = std::move(subscription);
    log::Info(name + ": open on " + info.address + " (" + std::to_string(ioCount) + " points), period " +
              std::to_string(settings_.periodMs) + " ms");
    events_.Opened(name, info, sequence, state, inputs, outputs);
    // A run of failures that began while opening counts from now.
    if (early_.failing) {
      failing_ = true;
      events_.ScanFailed(name, early_.failure);
      ArmOffline();
    }
    return true;
  } catch (const client::ClientError& e) {
    // The objects made so far went back as their holders went.
    log::Warning(name + ": cannot open " + settings_.address + ": " + e.Member() + ": " + e.what());
  } catch (const std::exception& e) {
    log::Warning(name + ": cannot open " + settings_.address + ": " + (step.empty() ? "" : step + ": ") + e.what());
  }
  return false;
}

std::map<int, bool> GatewayLink::WriteBack(const client::CommObject& comm, uint32_t ioCount, uint64_t* sequence) {
  // Rounded up to whole bytes: 20 points take 3.
  const size_t bytes = std::min<size_t>((ioCount + 7) / 8, TEMBREL_IMAGE_BYTES);
  std::vector<uint8_t> values(bytes), mask(bytes);
  std::map<int, bool> outputs;
  for (const auto& [p, on] : confirmed_) {
    // The gateway may have fewer points than at an earlier open. Such values stay in confirmed_
    // but are not sent.
    if (size_t(p) >= ioCount) continue;
    outputs[p] = on;
    // Point 13 is bit 5 of byte 1. The mask says which points are written, values whether each is
    // on.
    mask[size_t(p) / 8] |= uint8_t(1u << (p % 8));
    if (on) values[size_t(p) / 8] |= uint8_t(1u << (p % 8));
  }
  // Sent even with nothing confirmed: it makes the gateway's outputs what
  // tembrel's image holds, which the shared image then shows.
  *sequence = comm.Write(values, mask);
  return outputs;
}

void GatewayLink::LearnOutputs(const client::CommObject& comm, uint32_t ioCount, uint64_t written, std::map<int, bool>* outputs) {
  std::vector<int> unknown;
  // Outputs that were just written back are known already; if that covers all configured ones, the
  // shared image is not opened at all.
  for (int p : settings_.outputs)
    if (size_t(p) < ioCount && !outputs->count(p)) unknown.push_back(p);
  if (unknown.empty()) return;
  const std::vector<uint8_t> image = OutputsAfter(comm, written);
  for (int p : unknown) {
    // A point past the end of the image counts as off.
    const bool on = size_t(p) / 8 < image.size() && (image[size_t(p) / 8] >> (p % 8)) & 1;
    (*outputs)[p] = on;
    confirmed_[p] = on;  // the gateway answered the WriteIo that carried it
  }
}

// Waits for the outputs as they stand after the write numbered written, or throws. With a 50 ms
// period and a 500 ms timeout the limit is 100 + 2000 + 2000 = 4100 ms.
std::vector<uint8_t> GatewayLink::OutputsAfter(const client::CommObject& comm, uint64_t written) {
  auto [imageFd, outputsFd] = comm.OpenImage();
  const ImageMapping image(imageFd.get());
  // A good scan after the write-back has read the inputs since: its sequence
  // is past the one the Write gave.
  const auto deadline = std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(settings_.periodMs) +
                        4 * std::chrono::milliseconds(settings_.timeoutMs) + std::chrono::seconds(2);
  for (ImageMapping::Snapshot s = image.Read();; s = image.Read()) {
    if ((s.flags & TEMBREL_IMAGE_VALID) && s.sequence > written)
      return std::vector<uint8_t>(s.outputs, s.outputs + s.imageBytes);
    if (s.flags & TEMBREL_IMAGE_ENDED) throw std::runtime_error("the connection ended");
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw std::runtime_error("no good scan after the write-back");
    {
      std::lock_guard lock(mutex_);
      // Open runs without the lock, so a stop has to be looked for here or it would wait out the
      // whole deadline.
      if (stopping_) throw std::runtime_error("the bridge is stopping");
    }
    // Sleeps at most 100 ms at a time, which bounds how late a stop is noticed when no scan
    // arrives.
    image.Wait(s.seq, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
}

// Sets the time at which Run calls ReportUnavailable. SignalRestored and Close take it back, so a
// shorter outage does not show as offline.
void GatewayLink::ArmOffline() {
  {
    std::lock_guard lock(mutex_);
    offlineArmed_ = true;
    offlineAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.offlineAfterMs);
  }
  wake_.notify_all();
}

void GatewayLink::ReportUnavailable() {
  std::lock_guard lock(signalMutex_);
  // Checked under signalMutex_, because SignalRestored or Close may have run since the deadline
  // passed.
  if (signalsLive_ && failing_) events_.Unavailable(settings_.name);
}

// With report, Closed goes out while signalMutex_ is held and after signals are switched off, so
// no signal event can follow it. The connection is moved out under both locks, but the objects are
// destroyed outside them, since the subscription's handlers take these locks. A second call finds
// no connection and reports nothing.
void GatewayLink::Close(const std::string& why, bool report) {
  std::shared_ptr<const client::CommObject> comm;
  std::unique_ptr<client::Subscription> subscription;
  {
    std::lock_guard lock(signalMutex_);
    signalsLive_ = false;
    failing_ = false;
    {
      std::lock_guard lock2(mutex_);
      comm = std::move(comm_);
    }
    subscription = std::move(subscription_);
    if (comm && report) events_.Closed(settings_.name, why);
  }
  {
    std::lock_guard lock(mutex_);
    // With no server known, OwnerChanged treats whatever it hears as a reason to try again.
    server_.clear();
    offlineArmed_ = false;
  }
  if (!comm) return;
  log::Info(settings_.name + ": closed: " + why);
  // Unsubscribes, then gives the reference back (once the keeper, too, let
  // go of it); a tembrel that is gone took both with it.
  subscription.reset();
  comm.reset();
}

// Same bit layout as WriteBack. Safe values 32-39=0,40=1 set mask bytes 4 and 5 to 0xFF and 0x01
// and value byte 5 to 0x01; on a gateway with 36 points just the low four bits of mask byte 4
// remain.
void GatewayLink::Arm(const client::CommObject& comm, uint32_t ioCount) {
  const size_t bytes = std::min<size_t>((ioCount + 7) / 8, TEMBREL_IMAGE_BYTES);
  std::vector<uint8_t> values(bytes), mask(bytes);
  for (const auto& [p, on] : settings_.safe) {
    if (size_t(p) >= ioCount) continue;  // past the gateway's points
    mask[size_t(p) / 8] |= uint8_t(1u << (p % 8));
    if (on) values[size_t(p) / 8] |= uint8_t(1u << (p % 8));
  }
  comm.Arm(settings_.leaseMs, values, mask, client::kSafeExclusive);
  log::Info(settings_.name + ": armed the fail-safe, lease " + std::to_string(settings_.leaseMs) + " ms");
}

// A failure is logged and goes no further, so missing counters neither stop an open nor the
// keeper.
void GatewayLink::ReportStatistics(const std::string& server, const std::string& address) {
  try {
    for (const client::ConnectionStatistics& c : client::Manager(bus_, server).ListStatistics())
      if (c.address == address) {
        std::map<std::string, uint64_t> values;
        for (const client::StatisticsCounter& v : c.values) values.emplace(v.name, v.value);
        events_.Statistics(settings_.name, values);
      }
  } catch (const client::ClientError& e) {
    log::Warning(settings_.name + ": " + e.Member() + " failed: " + e.what());
  }
}

void GatewayLink::ReportSafety(const client::SafetyState& s, bool always) {
  bool trip = false;
  {
    std::lock_guard lock(mutex_);
    const auto& r = reported_;
    const bool changed = !r || s.tripped != r->tripped || s.reason != r->reason || s.trips != r->trips ||
                         s.owner != r->owner;
    if (!changed && !always) return;
    // A trip is new when none was reported before or when the count moved, even if the outputs
    // stayed tripped in between. r refers to reported_ itself, so this must come before the
    // assignment below.
    trip = s.tripped && (!r || !r->tripped || s.trips != r->trips);
    reported_ = s;
    if (trip) {
      // Left to the worker, which alone changes confirmed_.
      safeApplied_ = true;
      wake_.notify_all();
    }
  }
  if (trip) log::Warning(settings_.name + ": the outputs are in their safe state: " + s.reason);
  events_.Safety(settings_.name, s);
}

void GatewayLink::Keep() {
  const bool safe = !settings_.safe.empty();
  // Renews three times per lease: 1000 ms gives a pass every 333 ms, and the shortest lease of 10
  // ms one every 3 ms. Without safe values a pass a second is enough for the counters.
  const auto every = safe ? std::chrono::milliseconds(std::max<uint32_t>(settings_.leaseMs / 3, 3))
                          : std::chrono::milliseconds(1000);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The copy keeps the object alive through the calls below, which run without the lock while
    // the worker may close the link.
    std::shared_ptr<const client::CommObject> comm = comm_;
    const bool live = Live();
    // Taken and cleared in one step before asking, so a change signalled during the call sets it
    // again and brings another pass.
    const bool askSafety = std::exchange(safetyDirty_, false);
    const auto now = std::chrono::steady_clock::now();
    const bool askStats = comm && now >= statsAt_;
    if (askStats) statsAt_ = now + kStatsEvery;
    const std::string server = server_, address = address_;
    lock.unlock();
    if (comm) {
      try {
        // While the broker or the heartbeat is lost, the lease runs out and
        // tembrel puts the outputs into their safe state.
        if (safe && live) comm->Kick();
        if (safe && (askSafety || live)) ReportSafety(comm->Safety(), false);
      } catch (const client::ClientError& e) {
        // The worker reopens on its own failures; this only reports.
        log::Warning(settings_.name + ": " + e.Member() + " failed: " + e.what());
      }
      if (askStats) ReportStatistics(server, address);
    }
    // Let go before sleeping; otherwise a closed connection's reference would stay held until the
    // next pass.
    comm.reset();
    lock.lock();
    // A heartbeat that returns wakes the keeper through Heartbeat. One that runs out notifies
    // nobody and is seen at the next pass.
    keep_.wait_for(lock, every, [&] { return stopping_ || safetyDirty_ || (safe && Live() != live); });
  }
}

// Merges a batch into one write: requests {3: on} and {3: off, 4: on} send 3 off and 4 on. Each
// request is answered on its own if it is refused or the write fails; a success is reported once,
// with the merged points.
void GatewayLink::Flush(std::vector<WriteRequest> batch) {
  const size_t bytes = (ioCount_ + 7) / 8;
  std::vector<uint8_t> values(bytes), mask(bytes);
  std::map<int, bool> points;
  std::vector<WriteRequest> accepted;
  for (WriteRequest& r : batch) {
    const auto beyond = std::find_if(r.points.begin(), r.points.end(),
                                     [&](const auto& p) { return size_t(p.first) >= ioCount_; });
    // One point out of range refuses the whole request, so none of its other points is written.
    if (beyond != r.points.end()) {
      events_.WriteFailed(settings_.name, r,
                          "point " + std::to_string(beyond->first) + " is beyond the gateway's " +
                              std::to_string(ioCount_) + " points");
      continue;
    }
    for (const auto& [p, on] : r.points) points[p] = on;  // a later request wins
    accepted.push_back(std::move(r));
  }
  if (accepted.empty()) return;
  if (!settings_.safe.empty()) {
    // A write renews the lease: without the heartbeat it would end the safe
    // state that the heartbeat's loss asked for.
    std::unique_lock lock(mutex_);
    if (!Live()) {
      // Released first, so that the event handlers run without mutex_.
      lock.unlock();
      for (const WriteRequest& r : accepted)
        events_.WriteFailed(settings_.name, r,
                            "no heartbeat within " + std::to_string(settings_.heartbeatMs.value_or(0)) +
                                " ms: the outputs stay in their safe state");
      return;
    }
  }
  for (const auto& [p, on] : points) {
    mask[size_t(p) / 8] |= uint8_t(1u << (p % 8));
    if (on) values[size_t(p) / 8] |= uint8_t(1u << (p % 8));
  }
  try {
    // comm_ is read without the lock, which works because the worker alone replaces it, in Open
    // and Close.
    comm_->Write(values, mask);
    // Stored after Write has returned, so a failed write leaves the earlier values for the next
    // write-back.
    for (const auto& [p, on] : points) confirmed_[p] = on;
    events_.Written(settings_.name, points);
  } catch (const client::ClientError& e) {
    for (const WriteRequest& r : accepted) events_.WriteFailed(settings_.name, r, e.what());
    // After a failure that leaves the object usable the link stays open; otherwise the emptied
    // comm_ makes Run open again.
    if (ObjectGone(e)) Close("Write: " + std::string(e.what()), true);
  }
}

// The event goes out under signalMutex_, so it falls after Opened and before Closed. Early signals
// overwrite each other, as Open needs just the latest.
void GatewayLink::SignalInputs(uint64_t sequence, const std::vector<uint8_t>& inputs) {
  std::lock_guard lock(signalMutex_);
  if (signalsLive_) return events_.InputsChanged(settings_.name, sequence, inputs);
  early_.inputsSeen = true;
  early_.inputsSequence = sequence;
  early_.inputs = inputs;
}

void GatewayLink::SignalState(uint64_t sequence, int32_t state) {
  std::lock_guard lock(signalMutex_);
  if (signalsLive_) return events_.StateChanged(settings_.name, sequence, state);
  early_.stateSeen = true;
  early_.stateSequence = sequence;
  early_.state = state;
}

void GatewayLink::SignalFailed(const std::string& description) {
  std::lock_guard lock(signalMutex_);
  if (!signalsLive_) {
    // Open reports this failure after Opened, unless a restored scan clears it first.
    early_.failing = true;
    early_.failure = description;
    return;
  }
  failing_ = true;
  events_.ScanFailed(settings_.name, description);
  ArmOffline();
}

void GatewayLink::SignalRestored() {
  std::lock_guard lock(signalMutex_);
  if (!signalsLive_) {
    early_.failing = false;
    return;
  }
  // Without a reported failure there is nothing to take back, so ScanRestored is sent just after a
  // ScanFailed.
  if (!failing_) return;
  failing_ = false;
  {
    std::lock_guard lock2(mutex_);
    offlineArmed_ = false;
  }
  // Makes Run drop the deadline it is waiting for.
  wake_.notify_all();
  events_.ScanRestored(settings_.name);
}

}  // namespace tembrel
