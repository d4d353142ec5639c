/*
 * Keeps one owner's lease on a set of outputs and decides when those outputs count as being in
 * their safe state. Arming stores the owner, the deadline and the safe image; renewals push the
 * deadline on; a missed deadline, a departing owner or a direct trip sets the tripped state, which
 * a kick, a clear or a new arm may end. The public methods take the mutex, and the Locked helpers
 * expect it to be held. Nothing is written to a gateway here: the caller learns that a trip began,
 * fetches the image, writes it and then confirms the write.
 */
#include "fail_safe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tembrel {

namespace {

// The text is cut to 319 characters, since snprintf stops at the buffer's size and keeps the last
// byte for the terminating zero.
std::string Format(const char* format, const std::string& text) {
  char buffer[320];
  std::snprintf(buffer, sizeof buffer, format, text.c_str());
  return buffer;
}

std::string OwnedBy(const std::string& owner) { return Format("Failed the outputs are owned by %s.", owner); }

}  // namespace

FailSafe::Outcome FailSafe::Arm(const std::string& caller, uint32_t leaseMs, ConstImage values, ConstImage mask,
                                uint32_t flags, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Outcome out;
  char text[160];
  // The checks run before the first assignment, so a refused Arm leaves a lease that is already
  // held as it was.
  if (leaseMs < kMinLeaseMs || leaseMs > kMaxLeaseMs) {
    std::snprintf(text, sizeof text, "Failed lease of %u ms: it must be %u to %u ms.", leaseMs, kMinLeaseMs,
                  kMaxLeaseMs);
    return {false, false, text};
  }
  // Flags of 4 give 4 & ~3 = 4 and are refused; flags of 3 give 0 and pass.
  if (flags & ~kKnownFlags) {
    std::snprintf(text, sizeof text, "Failed unknown flags 0x%x: only latch (1) and exclusive (2).", flags);
    return {false, false, text};
  }
  if (OwnedByOtherLocked(caller)) return {false, false, OwnedBy(owner_)};
  owner_ = caller;
  leaseMs_ = leaseMs;
  flags_ = flags;
  deadline_ = now + std::chrono::milliseconds(leaseMs);
  std::memcpy(values_, values.data(), kImageBytes);
  std::memcpy(mask_, mask.data(), kImageBytes);
  // Unlike Kick, this ends a latched trip too.
  out.cleared = EndTripLocked();
  return out;
}

FailSafe::Outcome FailSafe::Kick(const std::string& caller, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (owner_.empty()) return {false, false, "Failed the outputs are not armed."};
  if (owner_ != caller) return {false, false, OwnedBy(owner_)};
  deadline_ = now + std::chrono::milliseconds(leaseMs_);
  Outcome out;
  if (tripped_ && !latched_) out.cleared = EndTripLocked();
  return out;
}

bool FailSafe::Renew(const std::string& caller, Clock::time_point now) {
  {
    // The lock is given back before Kick, which takes the same non-recursive mutex and would
    // deadlock otherwise. Kick checks the owner again, so a change in between ends in a refusal
    // and false.
    std::lock_guard lock(mutex_);
    if (owner_.empty() || owner_ != caller) return false;
  }
  return Kick(caller, now).cleared;
}

void FailSafe::Extend(const std::string& caller, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (owner_.empty() || owner_ != caller || tripped_) return;
  // With a 1000 ms lease and a deadline at 5000, a renewal noted at 4500 moves it to 5500; one
  // noted at 3800 would give 4800, so 5000 stays.
  deadline_ = std::max(deadline_, at + std::chrono::milliseconds(leaseMs_));
}

FailSafe::Outcome FailSafe::Disarm(const std::string& caller) {
  std::lock_guard lock(mutex_);
  if (owner_.empty()) return {false, false, "Failed the outputs are not armed."};
  if (owner_ != caller) return {false, false, OwnedBy(owner_)};
  // tripped_ is left alone, so a safe state outlives its owner here; with no owner left, Clear
  // accepts a call from anyone.
  owner_.clear();
  leaseMs_ = 0;
  flags_ = 0;
  return {};
}

FailSafe::Outcome FailSafe::Clear(const std::string& caller, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (OwnedByOtherLocked(caller)) return {false, false, OwnedBy(owner_)};
  Outcome out;
  out.cleared = EndTripLocked();
  // The lease is not watched during a trip, so its deadline may be long past. Without a fresh one
  // the next CheckLease could trip again at once.
  if (out.cleared && !owner_.empty()) deadline_ = now + std::chrono::milliseconds(leaseMs_);
  return out;
}

std::optional<std::string> FailSafe::RefuseWrite(const std::string& caller, ConstImage mask) const {
  std::lock_guard lock(mutex_);
  bool touches = false;
  bool any = false;
  for (int i = 0; i < kImageBytes; ++i) {
    // A write mask byte of 0x18 against a safe mask byte of 0x10 gives 0x10 and touches; 0x0F
    // gives 0 and does not.
    touches = touches || (mask[i] & mask_[i]) != 0;
    any = any || mask[i] != 0;
  }
  if (!any) return std::nullopt;
  if ((flags_ & kExclusive) && OwnedByOtherLocked(caller)) return OwnedBy(owner_);
  // This binds the owner as well, but only for points under the safe mask; other points stay
  // writable during a trip.
  if (tripped_ && touches) return Format("Failed the outputs are in their safe state (%s).", reason_);
  return std::nullopt;
}

std::optional<std::string> FailSafe::RefuseImageWrite(const std::string& caller) const {
  std::lock_guard lock(mutex_);
  if ((flags_ & kExclusive) && OwnedByOtherLocked(caller)) return OwnedBy(owner_);
  return std::nullopt;
}

bool FailSafe::Trip(const char* reason, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return TripLocked(reason, now);
}

bool FailSafe::OwnerGone(const std::string& caller, const char* reason, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (owner_.empty() || owner_ != caller) return false;
  const bool entered = TripLocked(reason, now);
  // The owner is dropped after the trip, because TripLocked does nothing without an owner and
  // reads flags_ for the latch. It is dropped even when a trip already held and false is returned.
  owner_.clear();
  leaseMs_ = 0;
  flags_ = 0;
  return entered;
}

bool FailSafe::CheckLease(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (owner_.empty() || tripped_ || now < deadline_) return false;
  return TripLocked(kLeaseExpired, now);
}

std::optional<FailSafe::Clock::time_point> FailSafe::LeaseDue() const {
  std::lock_guard lock(mutex_);
  if (owner_.empty() || tripped_) return std::nullopt;
  return deadline_;
}

bool FailSafe::TripLocked(const char* reason, Clock::time_point) {
  if (owner_.empty() || tripped_) return false;
  tripped_ = true;
  // Copied, because Disarm and OwnerGone reset flags_ while the trip may go on.
  latched_ = (flags_ & kLatch) != 0;
  writePending_ = true;
  ++trips_;
  reason_ = reason;
  return true;
}

bool FailSafe::EndTripLocked() {
  if (!tripped_) return false;
  tripped_ = false;
  latched_ = false;
  // A safe write still outstanding is dropped with the trip, so SafeWritePending no longer asks
  // for a retry.
  writePending_ = false;
  return true;
}

void FailSafe::SafeImage(uint8_t values[kImageBytes], uint8_t mask[kImageBytes]) const {
  std::lock_guard lock(mutex_);
  std::memcpy(values, values_, kImageBytes);
  std::memcpy(mask, mask_, kImageBytes);
}

bool FailSafe::SafeWritePending() const {
  std::lock_guard lock(mutex_);
  return tripped_ && writePending_;
}

void FailSafe::SafeWritten() {
  std::lock_guard lock(mutex_);
  writePending_ = false;
}

bool FailSafe::Armed() const {
  std::lock_guard lock(mutex_);
  return !owner_.empty();
}

bool FailSafe::Tripped() const {
  std::lock_guard lock(mutex_);
  return tripped_;
}

std::string FailSafe::Owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

FailSafe::State FailSafe::Read(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  State s;
  s.owner = owner_;
  s.leaseMs = leaseMs_;
  s.flags = flags_;
  // Stays 0 when unarmed, tripped or expired; a part of a millisecond is cut off, so 1.9 ms left
  // reads as 1.
  if (!owner_.empty() && !tripped_ && deadline_ > now)
    s.remainingMs = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count());
  s.tripped = tripped_;
  s.trips = trips_;
  s.reason = reason_;
  return s;
}

}  // namespace tembrel
