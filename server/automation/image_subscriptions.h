#pragma once
// The subscribers of one VekIoComm object and its scan schedule: who is
// subscribed at which period, when the next scan is due (the smallest
// period; at most one retry a second while scans fail), which signals a scan
// gives to whom (change detection against the previous scan, a new
// subscriber's first scan in full), and a window per subscriber that drops
// signals to one that does not read them. No D-Bus here; thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tembrel {

struct ImageRead;

class ImageSubscriptions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kMinPeriodMs = 1;
  static constexpr uint32_t kMaxPeriodMs = 60000;
  static constexpr std::chrono::seconds kRetryInterval{1};
  // Signals a subscriber may have in flight beyond its last answered ping,
  // and how many are sent between two pings.
  static constexpr uint64_t kWindow = 64;
  static constexpr uint64_t kPingEvery = 16;

  static bool ValidPeriod(uint32_t periodMs) { return periodMs >= kMinPeriodMs && periodMs <= kMaxPeriodMs; }

  // A new subscriber, or a new period for one; true when it is new. A new
  // one gets its first scan as soon as the failure back-off allows.
  bool Subscribe(const std::string& name, uint32_t periodMs);
  bool Unsubscribe(const std::string& name);
  std::size_t Count() const;
  bool Has(const std::string& name) const;
  // The subscriber's place in subscription order (a new period keeps it).
  uint64_t Order(const std::string& name) const;
  std::optional<std::chrono::milliseconds> Period() const;  // the smallest

  // When the next scan is due; none without subscribers.
  std::optional<Clock::time_point> Due() const;

  struct Signal {
    enum class Kind {
      kInputsChanged,
      kStateChanged,
      kScanFailed,
      kScanRestored,
      kSafeStateEntered,  // description: the reason
      kSafeStateCleared,
    };
    Kind kind = Kind::kInputsChanged;
    std::string destination;
    uint64_t sequence = 0;
    uint64_t timestampNs = 0;
    int32_t state = 0;
    std::vector<uint8_t> inputs;
    std::vector<uint8_t> changed;
    std::string description;
  };
  // Records a scan that started at `start` and gives the signals it calls
  // for, in order: restored, state, inputs per subscriber. read is the
  // refresh (ok) or carries only the sequence (failed).
  std::vector<Signal> AfterScan(Clock::time_point start, uint64_t timestampNs, bool ok, const ImageRead& read,
                                const std::string& description);

  // Flow control, before each signal: send it or drop it (the subscriber has
  // kWindow signals in flight beyond its last answered ping), and a ping mark
  // when a ping should go to it now. Answered: that ping came back (ok) or
  // failed (the window stays as it was; the next signal asks again).
  struct Admission {
    bool send = false;
    std::optional<uint64_t> ping;
  };
  Admission Admit(const std::string& name);
  void Answered(const std::string& name, uint64_t mark, bool ok);
  uint64_t Dropped(const std::string& name) const;
  // Signals dropped over all subscribers, those gone included.
  uint64_t DroppedTotal() const;

  // One signal of this kind to every subscriber (the fail-safe's).
  std::vector<Signal> ToEvery(Signal::Kind kind, uint64_t sequence, const std::string& description) const;

 private:
  struct Subscriber {
    uint32_t periodMs = 0;
    uint64_t order = 0;
    bool fresh = true;           // its first scan is still to come
    bool failureShown = false;   // it got ScanFailed and no ScanRestored yet
    uint64_t sent = 0;           // signals sent to it
    uint64_t acked = 0;          // sent as of the last answered ping
    bool pinging = false;        // a ping is out
    uint64_t dropped = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Subscriber> subscribers_;
  uint64_t nextOrder_ = 0;
  uint64_t droppedTotal_ = 0;
  bool scanned_ = false;  // a scan has run since the first subscriber came
  Clock::time_point lastStart_{};
  bool failing_ = false;
  bool havePrevious_ = false;
  int32_t previousState_ = 0;
  std::vector<uint8_t> previousInputs_;
};

}  // namespace tembrel
