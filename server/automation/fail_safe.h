#pragma once
// The fail-safe of one gateway's outputs: an owner with a lease, a safe image,
// the safe state it trips into (latched or not), who may write meanwhile, and
// the count of trips. No D-Bus and no exchanges here: the caller merges the
// safe image and writes it when a trip says so. Thread-safe.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace tembrel {

class FailSafe {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kImageBytes = 64;
  using ConstImage = std::span<const uint8_t, kImageBytes>;

  static constexpr uint32_t kMinLeaseMs = 10;
  static constexpr uint32_t kMaxLeaseMs = 60000;
  static constexpr uint32_t kLatch = 1;      // the safe state holds until Clear or a new Arm
  static constexpr uint32_t kExclusive = 2;  // while armed only the owner writes
  static constexpr uint32_t kKnownFlags = kLatch | kExclusive;

  // The reasons of a trip, as the system reports them.
  static constexpr const char* kLeaseExpired = "lease expired";
  static constexpr const char* kOwnerLeft = "owner left the bus";
  static constexpr const char* kOwnerReleased = "owner released the gateway";
  static constexpr const char* kServiceStopping = "service stopping";

  // What an operation did: refused (why says so), or done, and whether it
  // ended the safe state (SafeStateCleared is due).
  struct Outcome {
    bool ok = true;
    bool cleared = false;
    std::string why;
  };

  // The caller becomes the owner (or, already owning, changes lease, image and
  // flags); a new Arm ends a safe state that holds.
  Outcome Arm(const std::string& caller, uint32_t leaseMs, ConstImage values, ConstImage mask, uint32_t flags,
              Clock::time_point now);
  // The owner renews its lease; without latch that ends a safe state.
  Outcome Kick(const std::string& caller, Clock::time_point now);
  // A write by this caller renews the lease when it is the owner (as Kick);
  // true when that ended a safe state.
  bool Renew(const std::string& caller, Clock::time_point now);
  // A renewal that arrived at `at` (noted where it arrives): the lease runs
  // from then, unless it already runs longer; nothing else changes.
  void Extend(const std::string& caller, Clock::time_point at);
  // The owner gives up: no trip, the outputs stay as they are.
  Outcome Disarm(const std::string& caller);
  // Ends a safe state: the owner, or anybody when there is none.
  Outcome Clear(const std::string& caller, Clock::time_point now);

  // Whether a write of the points under mask by caller is refused, and why.
  std::optional<std::string> RefuseWrite(const std::string& caller, ConstImage mask) const;
  // Whether a write of the whole image as it stands (which holds the safe
  // values while the safe state does) is refused: only to others while exclusive.
  std::optional<std::string> RefuseImageWrite(const std::string& caller) const;

  // A trip: true when the safe state begins now (the caller then merges
  // SafeImage and writes it at once, and reports SafeStateEntered). Nothing
  // happens unless armed and not already tripped. Owner gone: the owner is
  // dropped as well.
  bool Trip(const char* reason, Clock::time_point now);
  // The caller left the bus or released its last reference: a trip when it
  // is the owner.
  bool OwnerGone(const std::string& caller, const char* reason, Clock::time_point now);
  // A trip when the lease ran out by now.
  bool CheckLease(Clock::time_point now);
  // When the lease runs out; none unless armed with an owner and not tripped.
  std::optional<Clock::time_point> LeaseDue() const;

  // The safe image to merge on a trip, and whether its write still has to
  // reach the gateway (it is retried until it does).
  void SafeImage(uint8_t values[kImageBytes], uint8_t mask[kImageBytes]) const;
  bool SafeWritePending() const;
  void SafeWritten();

  bool Armed() const;
  bool Tripped() const;
  std::string Owner() const;

  struct State {
    std::string owner;
    uint32_t leaseMs = 0;
    uint32_t flags = 0;
    uint32_t remainingMs = 0;
    bool tripped = false;
    uint32_t trips = 0;
    std::string reason;
  };
  State Read(Clock::time_point now) const;

 private:
  bool TripLocked(const char* reason, Clock::time_point now);
  // Ends the safe state; true when one held.
  bool EndTripLocked();
  bool OwnedByOtherLocked(const std::string& caller) const { return !owner_.empty() && owner_ != caller; }

  mutable std::mutex mutex_;
  std::string owner_;  // empty: not armed
  uint32_t leaseMs_ = 0;
  uint32_t flags_ = 0;
  Clock::time_point deadline_{};
  uint8_t values_[kImageBytes] = {};
  uint8_t mask_[kImageBytes] = {};
  bool tripped_ = false;
  bool latched_ = false;  // the trip that holds was armed with kLatch
  bool writePending_ = false;
  uint32_t trips_ = 0;
  std::string reason_;
};

}  // namespace tembrel
