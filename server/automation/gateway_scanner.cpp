/*
 * Runs the periodic scans of one gateway object and the fail-safe around its outputs, shared
 * between the engine's thread and the object's worker. When a scan comes due the engine claims an
 * idle worker and drives the exchange step by step; if it cannot begin or finish, it posts the
 * rest to the worker, which makes a blocking scan. Either way the subscribers' output regions are
 * collected first, and the result is then published to the shared image and signalled. Trips, safe
 * writes and doorbells are handled on the worker. Work that changes what is due next ends in
 * Schedule, which sets the engine's single timer.
 */
#include "gateway_scanner.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <vector>

namespace tembrel {

namespace {

uint64_t WallClockNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// slot_ is built from owner_, not from the parameter, which has been moved from by then; this
// relies on owner_ being declared before slot_.
GatewayScanner::GatewayScanner(VekIoComm& comm, SerialWorker& worker, std::weak_ptr<void> owner,
                               ScanEngine& engine)
    : comm_(comm), worker_(worker), owner_(std::move(owner)), slot_(engine.Add(this, owner_)) {
  refused_ = [this](const std::string& owner, const uint8_t* mask) {
    return failSafe_.RefuseWrite(owner, FailSafe::ConstImage(mask, FailSafe::kImageBytes)).has_value();
  };
  // Both callbacks hold a bare this, so they lock the owner first and keep it locked while they
  // run. Once the owner is gone they report no doorbells and do nothing.
  worker_.SetDoorbells(
      [this, owner = owner_](std::span<Doorbell> out) -> std::size_t {
        if (auto alive = owner.lock()) return sharedImage_.Doorbells(out);
        return 0;
      },
      [this, owner = owner_] {
        if (auto alive = owner.lock()) OnDoorbell();
      });
}

// The engine was given this pointer in the constructor, so the slot is removed before the members
// its handlers use are destroyed.
GatewayScanner::~GatewayScanner() { slot_->Remove(); }

void GatewayScanner::Subscribe(const std::string& caller, uint32_t periodMs) {
  subscriptions_.Subscribe(caller, periodMs);
}

void GatewayScanner::EndSubscription(const std::string& caller) {
  subscriptions_.Unsubscribe(caller);
  sharedImage_.Drop(caller);
  if (outlet_) outlet_->Forget(caller);
}

int GatewayScanner::OpenImage(const std::string& caller, int* imageFd, int* outputsFd, ErrorText* error) {
  // Order gives 0 for a caller without a subscription; other values place its region among the
  // others when outputs are merged.
  const uint64_t order = subscriptions_.Order(caller);
  if (order == 0) {
    error->assign("Failed OpenImage needs a subscription: Subscribe first.");
    return -1;
  }
  const int opened = sharedImage_.Open(caller, order, comm_.IoCount(), imageFd, outputsFd, error);
  if (opened == 0) worker_.Nudge();  // its doorbell joins the worker's wait
  return opened;
}

// A scan due already (a new subscriber, or scans that take longer than the
// period, as with a gateway slow to answer) waits behind the calls queued:
// the engine claims only an idle worker.
void GatewayScanner::Schedule() {
  using Clock = FailSafe::Clock;
  // The slot holds one time, so the earliest of the next scan, the safe write's retry, the lease's
  // end and the next look at the heartbeat wins. The others are found again when Schedule runs
  // after that one.
  std::optional<Clock::time_point> due = subscriptions_.Due();
  auto earliest = [&](std::optional<Clock::time_point> at) {
    if (at && (!due || *at < *due)) due = at;
  };
  earliest(safeRetry_);
  if (const auto lease = failSafe_.LeaseDue()) {
    earliest(lease);
    // An owner that renews through its region's heartbeat is looked at four
    // times a lease, so its lease runs out at most a quarter late.
    const FailSafe::State state = failSafe_.Read(Clock::now());
    // A lease of 1000 ms is looked at every 250 ms. The floor of 1 ms keeps the time in the future
    // should the division give 0, as when the owner is dropped on another thread just before the
    // Read.
    if (sharedImage_.Heartbeat(state.owner))
      earliest(Clock::now() + std::chrono::milliseconds(std::max<uint32_t>(state.leaseMs / 4, 1)));
  }
  if (due)
    slot_->Arm(*due);
  else
    slot_->Cancel();
}

void GatewayScanner::Answered(const std::string& destination, uint64_t mark, bool ok) {
  subscriptions_.Answered(destination, mark, ok);
}

void GatewayScanner::End() {
  // The timer goes first, then the outlet, so that signals have stopped before the waiters on the
  // image are woken.
  slot_->Cancel();
  if (outlet_) outlet_->End();
  sharedImage_.End();
}

void GatewayScanner::OnTimer() {
  const auto now = FailSafe::Clock::now();
  // The heartbeat comes before the lease check, so a beat made since the last look still saves a
  // lease whose deadline has just passed.
  LookAtHeartbeat(now);
  if (failSafe_.CheckLease(now))
    AfterTrip();
  else if (safeRetry_ && now >= *safeRetry_)
    WriteSafe();
  const auto due = subscriptions_.Due();
  // The clock is read again because a safe write above may have taken a while; the overrun count
  // then sees the real start.
  if (due && FailSafe::Clock::now() >= *due) Scan(*due, FailSafe::Clock::now());
  Schedule();
}

void GatewayScanner::CollectOutputs() {
  // Points are packed eight to a byte and capped at the image's size: 20 points give 2 bytes, 1000
  // points are capped to 512 and give 64.
  const int imageBytes = int(std::min<uint32_t>(comm_.IoCount(), kImageBytes * 8) / 8);
  sharedImage_.Collect(imageBytes, refused_, &requests_);
  merges_.clear();
  for (const auto& r : requests_) merges_.push_back(OutputMerge{r.values, r.mask});
}

void GatewayScanner::OnDoorbell() {
  if (!sharedImage_.TakeRings()) return;
  // This refills requests_ and merges_, which the scans use too; that works because a doorbell
  // runs on the worker, and the engine touches them only while it holds the worker claimed.
  CollectOutputs();
  pushed_.clear();
  ErrorText error;
  // Nothing to merge: the slots' status still says why. A failed write stays
  // unacknowledged; the next scan merges it again and reports the failure.
  if (!requests_.empty() && comm_.PushOutputs(merges_, &pushed_, &error) != 0) return;
  sharedImage_.Acknowledge(pushed_, requests_);
}

void GatewayScanner::Scan(FailSafe::Clock::time_point due, FailSafe::Clock::time_point start) {
  CountOverrun(due, start);
  ScanWhole(start);
}

void GatewayScanner::CountOverrun(FailSafe::Clock::time_point due, FailSafe::Clock::time_point start) {
  // With a period of 100 ms a start 50 ms late is not counted, one 51 ms late is. Without a period
  // there is nothing to measure against.
  if (const auto period = subscriptions_.Period(); period && start - due > *period / 2) ++scanOverruns_;
}

void GatewayScanner::ScanWhole(FailSafe::Clock::time_point start, bool resume) {
  CollectOutputs();
  ErrorText error;
  const int result =
      resume ? comm_.ResumeQuickScan(merges_, &read_, &error) : comm_.Scan(merges_, &read_, &error);
  Finish(result == 0, error.c_str(), start);
}

void GatewayScanner::Finish(bool ok, const char* error, FailSafe::Clock::time_point start) {
  ++scans_;
  if (!ok) ++scanFailures_;
  // A failed scan may leave an older sequence in read_, so the current one is fetched. The state
  // and the images are published as read_ holds them, with ok false to mark them.
  if (!ok) read_.sequence = comm_.Sequence();
  // Taken once, so the shared image and the signals of one scan carry the same time.
  const uint64_t timeNs = WallClockNs();
  SharedImage::Scan record;
  record.ok = ok;
  record.timeNs = timeNs;
  record.sequence = read_.sequence;
  record.state = read_.state;
  record.ioCount = comm_.IoCount();
  record.inputs = read_.inputs;
  record.outputs = read_.outputs;
  // Published before the signals go out, so a subscriber woken by a signal finds this scan already
  // in the image.
  sharedImage_.Publish(record, requests_);
  for (const auto& signal : subscriptions_.AfterScan(start, timeNs, ok, read_, error)) Emit(signal);
}

// ---------------------------------------------------------------------------
// The engine's side

void GatewayScanner::PostTimer() {
  worker_.Post([this, owner = owner_] {  // refused only once the object ends
    if (auto alive = owner.lock()) OnTimer();
  });
}

void GatewayScanner::HandOver(FailSafe::Clock::time_point start, bool resume) {
  // The reference is moved to a local, so resetting quick_ cannot release the owner, and this
  // object with it, before the worker has been released below.
  std::shared_ptr<void> alive;
  if (quick_) alive = std::move(quick_->alive);
  quick_.reset();
  // Posted while the worker is still claimed, so that no later task comes first.
  worker_.Post([this, owner = owner_, start, resume] {
    if (auto alive = owner.lock()) {
      ScanWhole(start, resume);
      Schedule();
    }
  });
  worker_.Release(false);
}

void GatewayScanner::OnTime() {
  using Clock = FailSafe::Clock;
  // quick_ being set means that this call is the timeout given to Wait and not a due time. The
  // original start is passed on, so the schedule is reckoned from when the scan really began.
  if (quick_) {  // the answer did not come in time
    comm_.AbandonQuickScan();
    HandOver(quick_->start, true);
    return;
  }
  // A busy worker makes the scan itself once it is free, as without an engine.
  if (!worker_.TryClaim()) {
    PostTimer();
    return;
  }
  const auto now = Clock::now();
  const auto lease = failSafe_.LeaseDue();
  // The fail-safe goes ahead of a due scan. The claim is given back first, since the posted task
  // needs the worker to run.
  if ((safeRetry_ && now >= *safeRetry_) || (lease && now >= *lease)) {
    worker_.Release(false);
    PostTimer();  // a trip's safe write waits for its answer: the worker's
    return;
  }
  // Done while the worker is claimed, because heartbeat_ and safeRetry_ are otherwise touched only
  // by the worker's own tasks.
  LookAtHeartbeat(now);
  const auto due = subscriptions_.Due();
  // The timer can fire with no scan due, as for a look at the heartbeat or after a subscriber
  // left; then only the next time is set.
  if (!due || now < *due) {
    Schedule();
    worker_.Release(true);
    return;
  }
  CountOverrun(*due, now);
  CollectOutputs();
  VekIoComm::QuickSocket socket;
  // 0 means the exchange is under way. On -2 the worker resumes from the try made, and on any
  // other value it starts a scan of its own.
  if (const int started = comm_.StartQuickScan(merges_, &socket); started != 0) {
    HandOver(now, started == -2);
    return;
  }
  // The locked owner is kept in quick_, so the object outlives the time between this call and the
  // answer; the worker stays claimed just as long.
  quick_ = Quick{now, now + std::chrono::milliseconds(socket.timeoutMs), socket, owner_.lock()};
  slot_->Wait(socket.socket, socket.id, quick_->until);
}

void GatewayScanner::OnReadable() {
  // Without a scan in flight, as after a timeout has handed it over, a late wake-up has nothing to
  // read.
  if (!quick_) return;
  const int step = comm_.StepQuickScan(&read_, &quick_->socket);
  if (step < 0) {
    HandOver(quick_->start, true);
    return;
  }
  // Step 1 starts a new wait with a full timeout. Any other positive step keeps the old deadline,
  // so datagrams that do not advance the scan cannot put its timeout off.
  if (step == 1) quick_->until = FailSafe::Clock::now() + std::chrono::milliseconds(quick_->socket.timeoutMs);
  if (step != 0) {
    slot_->Wait(quick_->socket.socket, quick_->socket.id, quick_->until);
    return;
  }
  // From here the scan is complete. The results are published and the next time is set while the
  // worker is still claimed, so no queued call can come between.
  Finish(true, "", quick_->start);
  Schedule();
  // Held until the function returns, so the owner is not released before the worker's claim is.
  const std::shared_ptr<void> alive = std::move(quick_->alive);
  quick_.reset();
  worker_.Release(true);
}

// ---------------------------------------------------------------------------
// The fail-safe

FailSafe::Outcome GatewayScanner::Arm(const std::string& caller, uint32_t leaseMs,
                                      const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask,
                                      uint32_t flags) {
  ErrorText error;
  const int imageBytes = int(std::min<uint32_t>(comm_.IoCount(), kImageBytes * 8) / 8);
  // The sizes are checked before the copies, which go into fixed arrays of kImageBytes. Bytes past
  // the caller's vectors stay zero and so lie outside the safe mask.
  if (!CheckMergeArgs(values.size(), mask.size(), imageBytes, &error)) return {false, false, error.c_str()};
  uint8_t v[kImageBytes] = {}, m[kImageBytes] = {};
  std::copy(values.begin(), values.end(), v);
  std::copy(mask.begin(), mask.end(), m);
  const FailSafe::Outcome out = failSafe_.Arm(caller, leaseMs, FailSafe::ConstImage(v, kImageBytes),
                                              FailSafe::ConstImage(m, kImageBytes), flags, FailSafe::Clock::now());
  heartbeat_ = sharedImage_.Heartbeat(caller);
  Report(out);
  return out;
}

FailSafe::Outcome GatewayScanner::Kick(const std::string& caller) {
  const FailSafe::Outcome out = failSafe_.Kick(caller, FailSafe::Clock::now());
  Report(out);
  return out;
}

FailSafe::Outcome GatewayScanner::Disarm(const std::string& caller) {
  const FailSafe::Outcome out = failSafe_.Disarm(caller);
  Report(out);
  return out;
}

FailSafe::Outcome GatewayScanner::Clear(const std::string& caller) {
  const FailSafe::Outcome out = failSafe_.Clear(caller, FailSafe::Clock::now());
  Report(out);
  return out;
}

void GatewayScanner::Renewed(const std::string& caller, FailSafe::Clock::time_point at) {
  failSafe_.Extend(caller, at);
}

void GatewayScanner::OwnerGone(const std::string& caller, const char* reason) {
  // The trip is recorded at once on the calling thread, so writes to the safe points are refused
  // from here on, even while the worker is still busy with an earlier task. Only the write itself
  // waits its turn.
  if (!failSafe_.OwnerGone(caller, reason, FailSafe::Clock::now())) return;
  worker_.Post([this, owner = owner_] {
    if (auto alive = owner.lock()) {
      AfterTrip();
      Schedule();
    }
  });
}

void GatewayScanner::Stopping() {
  // Does nothing when unarmed or already tripped; in the second case the earlier trip has its own
  // safe write.
  if (!failSafe_.Trip(FailSafe::kServiceStopping, FailSafe::Clock::now())) return;
  worker_.Post([this, owner = owner_] {
    if (auto alive = owner.lock()) AfterTrip();
  });
}

std::optional<std::string> GatewayScanner::RefuseWrite(const std::string& caller, const uint8_t* mask, bool renew) {
  // The renewal comes before the check. An owner whose unlatched lease ran out thus ends the safe
  // state with this very write, which then passes; under a latch the trip holds and points under
  // the safe mask are still refused.
  if (renew && failSafe_.Renew(caller, FailSafe::Clock::now())) Report(FailSafe::Outcome{true, true, {}});
  return failSafe_.RefuseWrite(caller, FailSafe::ConstImage(mask, FailSafe::kImageBytes));
}

GatewayScanner::Counts GatewayScanner::Read() const {
  Counts c;
  c.scans = scans_.load();
  c.scanFailures = scanFailures_.load();
  c.scanOverruns = scanOverruns_.load();
  c.signalsDropped = subscriptions_.DroppedTotal();
  c.safeTrips = failSafe_.Read(FailSafe::Clock::now()).trips;
  return c;
}

void GatewayScanner::AfterTrip() {
  // The write goes out before the signals, so that telling the subscribers does not delay it. They
  // are told even when the write failed and is to be retried.
  WriteSafe();
  const std::string reason = failSafe_.Read(FailSafe::Clock::now()).reason;
  for (const auto& signal :
       subscriptions_.ToEvery(ImageSubscriptions::Signal::Kind::kSafeStateEntered, comm_.Sequence(), reason))
    Emit(signal);
}

// Until the gateway took it: at the scan's period, at least every 100 ms.
void GatewayScanner::WriteSafe() {
  // The trip may have been cleared, or the image written, since the retry was set. Writing it now
  // would put safe values over outputs that are free again.
  if (!failSafe_.SafeWritePending()) {
    safeRetry_.reset();
    return;
  }
  uint8_t values[kImageBytes], mask[kImageBytes];
  failSafe_.SafeImage(values, mask);
  ErrorText error;
  if (comm_.SafeWrite(values, mask, &error) == 0) {
    failSafe_.SafeWritten();
    safeRetry_.reset();
    return;
  }
  auto every = std::chrono::milliseconds(100);
  // A period of 20 ms gives a retry after 20 ms; a period of 500 ms, or no subscriber at all,
  // leaves it at 100 ms.
  if (const auto period = subscriptions_.Period(); period && *period < every) every = *period;
  safeRetry_ = FailSafe::Clock::now() + every;
}

void GatewayScanner::Report(const FailSafe::Outcome& outcome) {
  if (!outcome.cleared) {
    Schedule();
    return;
  }
  // The safe state has ended, so a retry of its write must not stay on the timer.
  safeRetry_.reset();
  for (const auto& signal :
       subscriptions_.ToEvery(ImageSubscriptions::Signal::Kind::kSafeStateCleared, comm_.Sequence(), {}))
    Emit(signal);
  Schedule();
}

void GatewayScanner::LookAtHeartbeat(FailSafe::Clock::time_point now) {
  const std::string owner = failSafe_.Owner();
  if (owner.empty()) return;
  const auto beat = sharedImage_.Heartbeat(owner);
  if (beat && beat != heartbeat_) {
    // The first beat seen is only noted, since there is nothing to compare it with; from then on a
    // changed value renews the lease.
    if (heartbeat_ && failSafe_.Renew(owner, now)) Report(FailSafe::Outcome{true, true, {}});  // as a Kick
    heartbeat_ = beat;
  }
}

// Sends one signal to its subscriber unless its window is shut; a send that
// fails (the subscriber has just gone) is dropped like one over the window.
// A ping follows when the window asks for one: its answer comes once the
// subscriber has read what was sent before, and opens the window again.
void GatewayScanner::Emit(const ImageSubscriptions::Signal& signal) {
  const auto admission = subscriptions_.Admit(signal.destination);
  if (!outlet_) return;
  if (admission.send) {
    try {
      // A throw is caught here, so one failing subscriber does not end the caller's loop over the
      // remaining signals.
      outlet_->Send(signal);
    } catch (...) {
    }
  }
  if (!admission.ping) return;
  try {
    outlet_->Ping(signal.destination, *admission.ping);
  } catch (...) {
    // A ping that could not be sent will get no answer, so it is reported as failed at once and
    // its mark is not left waiting.
    subscriptions_.Answered(signal.destination, *admission.ping, false);
  }
}

}  // namespace tembrel
