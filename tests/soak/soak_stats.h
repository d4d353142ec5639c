#pragma once
// What the soak measures: call latencies as a histogram of quarter powers of
// two (small enough for a client to print as one line), percentiles from it, and
// the trend of a series of samples.
#include <array>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace tembrel::soak {

class Histogram {
 public:
  // Four buckets per power of two: below 4 us one per microsecond, then
  // [4,5) [5,6) [6,7) [7,8) [8,10) [10,12) ... up to 2^31 us.
  static constexpr std::size_t kBuckets = 124;

  void Add(std::chrono::microseconds latency) {
    const uint64_t us = latency.count() < 0 ? 0 : uint64_t(latency.count());
    ++counts_[Index(us)];
    ++calls_;
  }
  void Merge(const Histogram& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    calls_ += other.calls_;
  }
  uint64_t Calls() const { return calls_; }

  // The upper bound of the bucket that holds the given fraction of calls, in microseconds.
  uint64_t Percentile(double fraction) const {
    uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (calls_ > 0 && double(seen) >= fraction * double(calls_)) return Bound(i);
    }
    return Bound(kBuckets - 1);
  }

  static std::size_t Index(uint64_t us) {
    if (us < 4) return std::size_t(us);
    int octave = 63 - __builtin_clzll(us);
    if (octave > 31) return kBuckets - 1;
    const uint64_t sub = (us >> (octave - 2)) & 3;
    return std::size_t(4 * (octave - 1)) + std::size_t(sub);
  }
  static uint64_t Bound(std::size_t index) {
    if (index < 4) return index + 1;
    const int octave = int(index / 4) + 1;
    return (4 + index % 4 + 1) << (octave - 2);
  }

  // "h CALLS B0 B1 ...", and back.
  std::string Line() const {
    std::ostringstream out;
    out << "h " << calls_;
    for (uint64_t c : counts_) out << ' ' << c;
    return out.str();
  }
  static bool Parse(const std::string& line, Histogram* h) {
    std::istringstream in(line);
    std::string tag;
    Histogram parsed;
    if (!(in >> tag >> parsed.calls_) || tag != "h") return false;
    for (uint64_t& c : parsed.counts_)
      if (!(in >> c)) return false;
    *h = parsed;
    return true;
  }

 private:
  std::array<uint64_t, kBuckets> counts_{};
  uint64_t calls_ = 0;
};

// The least-squares slope of samples taken at equal steps, per step.
inline double Slope(const std::vector<double>& samples) {
  const std::size_t n = samples.size();
  if (n < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sx += double(i);
    sy += samples[i];
    sxx += double(i) * double(i);
    sxy += double(i) * samples[i];
  }
  return (double(n) * sxy - sx * sy) / (double(n) * sxx - sx * sx);
}

}  // namespace tembrel::soak
