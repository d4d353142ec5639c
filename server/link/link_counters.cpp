#include "link_counters.h"

#include <algorithm>

namespace tembrel {

LinkCounters::Snapshot LinkCounters::Read() const {
  Snapshot s;
  s.requests = requests_.load(std::memory_order_relaxed);
  s.timeouts = timeouts_.load(std::memory_order_relaxed);
  s.rejected = rejected_.load(std::memory_order_relaxed);
  s.late = late_.load(std::memory_order_relaxed);
  s.retries = retries_.load(std::memory_order_relaxed);
  s.recoveries = recoveries_.load(std::memory_order_relaxed);
  const uint64_t count = std::min<uint64_t>(rttCount_.load(std::memory_order_acquire), kRoundTrips);
  if (count == 0) return s;
  std::array<uint32_t, kRoundTrips> kept;
  for (uint64_t i = 0; i < count; ++i) kept[i] = rtt_[i].load(std::memory_order_relaxed);
  auto at = [&](uint64_t rank) {
    std::nth_element(kept.begin(), kept.begin() + long(rank), kept.begin() + long(count));
    return uint64_t(kept[rank]);
  };
  // Nearest rank: the smallest value with at least p of the samples at or below it.
  s.rttMaxUs = at(count - 1);
  s.rttP99Us = at((count * 99 + 99) / 100 - 1);
  s.rttP50Us = at((count * 50 + 99) / 100 - 1);
  return s;
}

}  // namespace tembrel
