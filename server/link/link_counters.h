#pragma once
// What one gateway link has done: datagrams, failures by kind, repeats,
// recoveries and the round trips of the last exchanges. Written by the
// connection's one exchanging thread, read from any thread; counting is a
// relaxed atomic add, no lock and no allocation.
#include <array>
#include <atomic>
#include <cstdint>

namespace tembrel {

class LinkCounters {
 public:
  static constexpr int kRoundTrips = 1024;

  struct Snapshot {
    uint64_t requests = 0;    // datagrams sent, repeats included
    uint64_t timeouts = 0;    // no answer within the time-out
    uint64_t rejected = 0;    // answers refused: bad frame, wrong code, bad length, socket error
    uint64_t late = 0;        // answers thrown away after their time-out
    uint64_t retries = 0;     // exchanges sent again within a call
    uint64_t recoveries = 0;  // open sequences run again, failed ones included
    uint64_t rttP50Us = 0;    // over the last kRoundTrips answered exchanges
    uint64_t rttP99Us = 0;
    uint64_t rttMaxUs = 0;
  };

  void Request() { Add(requests_); }
  void Timeout() { Add(timeouts_); }
  void Rejected() { Add(rejected_); }
  void Late(uint64_t n = 1) { late_.fetch_add(n, std::memory_order_relaxed); }
  void Retry() { Add(retries_); }
  void Recovery() { Add(recoveries_); }
  void RoundTrip(uint64_t us) {
    const uint64_t at = rttCount_.load(std::memory_order_relaxed);
    rtt_[at % kRoundTrips].store(us > UINT32_MAX ? UINT32_MAX : uint32_t(us), std::memory_order_relaxed);
    rttCount_.store(at + 1, std::memory_order_release);
  }

  // The counters and the kept round trips as they stand: a plain copy, quick
  // enough to take under a caller's lock.
  struct Samples {
    Snapshot counts;  // without the round trips
    uint32_t kept = 0;
    std::array<uint32_t, kRoundTrips> rttUs;
  };
  void Copy(Samples* out) const;
  // The percentiles of the copied round trips into its counts (reorders them).
  static Snapshot Summarize(Samples& samples);

  // Counters as they stand and the percentiles of the kept round trips.
  Snapshot Read() const;

 private:
  static void Add(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> timeouts_{0};
  std::atomic<uint64_t> rejected_{0};
  std::atomic<uint64_t> late_{0};
  std::atomic<uint64_t> retries_{0};
  std::atomic<uint64_t> recoveries_{0};
  std::atomic<uint64_t> rttCount_{0};
  std::array<std::atomic<uint32_t>, kRoundTrips> rtt_{};
};

}  // namespace tembrel
