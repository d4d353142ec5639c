#include "link_counters.h"

#include <algorithm>

namespace tembrel {

void LinkCounters::Copy(Samples* out) const {
  Snapshot& s = out->counts;
  s = Snapshot{};
  s.requests = requests_.load(std::memory_order_relaxed);
  s.timeouts = timeouts_.load(std::memory_order_relaxed);
  s.rejected = rejected_.load(std::memory_order_relaxed);
  s.late = late_.load(std::memory_order_relaxed);
  s.retries = retries_.load(std::memory_order_relaxed);
  s.recoveries = recoveries_.load(std::memory_order_relaxed);
  const uint64_t count = std::min<uint64_t>(rttCount_.load(std::memory_order_acquire), kRoundTrips);
  out->kept = uint32_t(count);
  for (uint64_t i = 0; i < count; ++i) out->rttUs[i] = rtt_[i].load(std::memory_order_relaxed);
}

LinkCounters::Snapshot LinkCounters::Summarize(Samples& samples) {
  Snapshot s = samples.counts;
  const uint64_t count = samples.kept;
  if (count == 0) return s;
  // Nearest rank: the smallest value with at least p of the samples at or
  // below it. The 99th first over all; the median then lies below it and
  // the maximum above, so each later search covers only its side.
  uint32_t* const kept = samples.rttUs.data();
  const uint64_t r99 = (count * 99 + 99) / 100 - 1;
  const uint64_t r50 = (count * 50 + 99) / 100 - 1;
  std::nth_element(kept, kept + r99, kept + count);
  s.rttP99Us = kept[r99];
  s.rttMaxUs = *std::max_element(kept + r99, kept + count);
  if (r50 < r99) std::nth_element(kept, kept + r50, kept + r99);
  s.rttP50Us = kept[r50];
  return s;
}

LinkCounters::Snapshot LinkCounters::Read() const {
  Samples samples;
  Copy(&samples);
  return Summarize(samples);
}

}  // namespace tembrel
