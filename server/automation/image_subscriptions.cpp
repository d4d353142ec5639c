/*
 * Decides when one object is scanned next and which signals each scan owes to whom. Due gives the
 * time of the next scan, AfterScan records its outcome and returns the signals, and Admit then
 * decides for each whether it is sent or dropped, with Answered reopening the window. The
 * schedule, the previous image and the per-subscriber state share one mutex, which each public
 * method that touches them takes for its whole run.
 */
#include "image_subscriptions.h"

#include <algorithm>

#include "vek_io_comm.h"

namespace tembrel {

namespace {
ImageSubscriptions::Signal Make(ImageSubscriptions::Signal::Kind kind, const std::string& destination) {
  ImageSubscriptions::Signal signal;
  signal.kind = kind;
  signal.destination = destination;
  return signal;
}
}  // namespace

// Subscribing again changes only the period: the order, the window and the fresh flag stay. The
// period is stored unchecked, so callers test it with ValidPeriod first.
bool ImageSubscriptions::Subscribe(const std::string& name, uint32_t periodMs) {
  std::lock_guard lock(mutex_);
  auto [it, added] = subscribers_.try_emplace(name);
  it->second.periodMs = periodMs;
  if (added) it->second.order = ++nextOrder_;
  return added;
}

// Orders start at 1, so 0 means not subscribed.
uint64_t ImageSubscriptions::Order(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = subscribers_.find(name);
  return it == subscribers_.end() ? 0 : it->second.order;
}

bool ImageSubscriptions::Unsubscribe(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (subscribers_.erase(name) == 0) return false;
  if (subscribers_.empty()) {
    // The next first subscriber starts afresh.
    scanned_ = false;
    // Clearing this also lifts the retry back-off: with scanned_ false, Due asks for a scan at
    // once.
    failing_ = false;
    havePrevious_ = false;
    previousInputs_.clear();
  }
  return true;
}

std::size_t ImageSubscriptions::Count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

bool ImageSubscriptions::Has(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return subscribers_.count(name) != 0;
}

std::optional<std::chrono::milliseconds> ImageSubscriptions::Period() const {
  std::lock_guard lock(mutex_);
  if (subscribers_.empty()) return std::nullopt;
  uint32_t smallest = kMaxPeriodMs;
  for (const auto& [name, s] : subscribers_) smallest = std::min(smallest, s.periodMs);
  return std::chrono::milliseconds(smallest);
}

// The clock's epoch stands for "at once", being a time already past. Failure is tested before
// freshness, so a new subscriber cannot bypass the back-off. While scans fail, a smallest period
// of 100 ms gives one second from the last start, and 5000 ms still gives five.
std::optional<ImageSubscriptions::Clock::time_point> ImageSubscriptions::Due() const {
  std::lock_guard lock(mutex_);
  if (subscribers_.empty()) return std::nullopt;
  if (!scanned_) return Clock::time_point{};  // at once
  uint32_t smallest = kMaxPeriodMs;
  bool fresh = false;
  for (const auto& [name, s] : subscribers_) {
    smallest = std::min(smallest, s.periodMs);
    fresh = fresh || s.fresh;
  }
  if (failing_) return lastStart_ + std::max<Clock::duration>(std::chrono::milliseconds(smallest), kRetryInterval);
  if (fresh) return Clock::time_point{};
  return lastStart_ + std::chrono::milliseconds(smallest);
}

std::vector<ImageSubscriptions::Signal> ImageSubscriptions::AfterScan(Clock::time_point start,
                                                                      uint64_t timestampNs, bool ok,
                                                                      const ImageRead& read,
                                                                      const std::string& description) {
  std::lock_guard lock(mutex_);
  std::vector<Signal> out;
  scanned_ = true;
  lastStart_ = start;
  failing_ = !ok;
  using Kind = Signal::Kind;
  // A failed scan leaves the previous image and the fresh flags alone, so the next good scan is
  // compared with the last good one and a new subscriber still gets its full first signals.
  if (!ok) {
    for (auto& [name, s] : subscribers_) {
      // One ScanFailed per run of failures; a subscriber that joins during the run gets its own at
      // the next failed scan.
      if (s.failureShown) continue;
      s.failureShown = true;
      Signal signal = Make(Kind::kScanFailed, name);
      signal.sequence = read.sequence;
      signal.description = description;
      out.push_back(std::move(signal));
    }
    return out;
  }
  const bool stateDiffers = !havePrevious_ || read.state != previousState_;
  const bool inputsDiffer = !havePrevious_ || read.inputs != previousInputs_;
  bool fresh = false;
  for (const auto& [name, s] : subscribers_) fresh = fresh || s.fresh || s.failureShown;
  if (!stateDiffers && !inputsDiffer && !fresh) return out;  // the usual scan: nothing to tell, nothing made
  // Every bit counts as changed unless there is a previous image of the same size. Otherwise the
  // XOR marks the bits that differ: 0x0F before and 0x0D now gives 0x02.
  std::vector<uint8_t> changed(read.inputs.size(), 0xFF);
  if (havePrevious_ && previousInputs_.size() == read.inputs.size())
    for (std::size_t i = 0; i < changed.size(); ++i) changed[i] = uint8_t(read.inputs[i] ^ previousInputs_[i]);
  for (auto& [name, s] : subscribers_) {
    if (s.failureShown) {
      s.failureShown = false;
      Signal signal = Make(Kind::kScanRestored, name);
      signal.sequence = read.sequence;
      out.push_back(std::move(signal));
    }
    if (s.fresh || stateDiffers) {
      Signal signal = Make(Kind::kStateChanged, name);
      signal.sequence = read.sequence;
      signal.state = read.state;
      out.push_back(std::move(signal));
    }
    if (s.fresh || inputsDiffer) {
      Signal signal = Make(Kind::kInputsChanged, name);
      signal.sequence = read.sequence;
      signal.timestampNs = timestampNs;
      signal.inputs = read.inputs;
      // A new subscriber has no earlier image to compare with, so its mask is full even when the
      // others get the real difference.
      signal.changed = s.fresh ? std::vector<uint8_t>(read.inputs.size(), 0xFF) : changed;
      out.push_back(std::move(signal));
    }
    s.fresh = false;
  }
  havePrevious_ = true;
  previousState_ = read.state;
  previousInputs_ = read.inputs;
  return out;
}

// With nothing acknowledged, the 16th signal asks for a ping with mark 16, and signals go on up to
// the 64th; the next is dropped. An answer to mark 16 leaves 48 in flight, so 16 more may go. An
// unknown name gets neither a signal nor a ping.
ImageSubscriptions::Admission ImageSubscriptions::Admit(const std::string& name) {
  std::lock_guard lock(mutex_);
  Admission admission;
  auto it = subscribers_.find(name);
  if (it == subscribers_.end()) return admission;
  Subscriber& s = it->second;
  if (s.sent - s.acked >= kWindow) {
    ++s.dropped;
    ++droppedTotal_;
  } else {
    admission.send = true;
    ++s.sent;
    if (s.sent - s.acked < kPingEvery) return admission;
  }
  // One ping at a time. A dropped signal gets here too, so a full window still asks for a ping and
  // can reopen.
  if (!s.pinging) {
    s.pinging = true;
    admission.ping = s.sent;
  }
  return admission;
}

void ImageSubscriptions::Answered(const std::string& name, uint64_t mark, bool ok) {
  std::lock_guard lock(mutex_);
  auto it = subscribers_.find(name);
  if (it == subscribers_.end()) return;
  Subscriber& s = it->second;
  s.pinging = false;
  // The mark only moves forward, and to what was sent when the ping was asked for, not to what has
  // been sent since.
  if (ok && mark > s.acked) s.acked = mark;
}

uint64_t ImageSubscriptions::DroppedTotal() const {
  std::lock_guard lock(mutex_);
  return droppedTotal_;
}

// Changes no subscriber state; each signal still needs Admit before it is sent.
std::vector<ImageSubscriptions::Signal> ImageSubscriptions::ToEvery(Signal::Kind kind, uint64_t sequence,
                                                                    const std::string& description) const {
  std::lock_guard lock(mutex_);
  std::vector<Signal> out;
  for (const auto& [name, s] : subscribers_) {
    Signal signal = Make(kind, name);
    signal.sequence = sequence;
    signal.description = description;
    out.push_back(std::move(signal));
  }
  return out;
}

uint64_t ImageSubscriptions::Dropped(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = subscribers_.find(name);
  return it == subscribers_.end() ? 0 : it->second.dropped;
}

}  // namespace tembrel
