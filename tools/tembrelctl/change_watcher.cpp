/*
 * Turns successive input images and states into events and formats those as text or JSON. A
 * ChangeWatcher holds the last image and state; each call compares the new one with it, returns
 * the differences and keeps the new one for the next call. The caller supplies the starting image,
 * so the first call already yields true edges.
 */
#include "change_watcher.h"

#include <algorithm>

#include "state_text.h"

namespace tembrel::ctl {

namespace {

// A point past the end of the image reads as off, so a short or empty image is no error. Point 10
// is bit 2 of byte 1.
bool Bit(const std::vector<uint8_t>& image, uint32_t point) {
  return point / 8 < image.size() && (image[point / 8] >> (point % 8) & 1);
}

const char* KindName(ChangeEvent::Kind kind) {
  switch (kind) {
    case ChangeEvent::Kind::kRising: return "rising";
    case ChangeEvent::Kind::kFalling: return "falling";
    case ChangeEvent::Kind::kState: return "state";
    case ChangeEvent::Kind::kLost: return "lost";
    case ChangeEvent::Kind::kRestored: return "restored";
  }
  return "";
}

}  // namespace

std::string ChangeEvent::Line() const {
  std::string line = IsoTime(timeNs) + ' ' + KindName(kind);
  switch (kind) {
    case Kind::kRising:
    case Kind::kFalling: line += ' ' + std::to_string(point); break;
    case Kind::kState: line += ' ' + StateText(state); break;
    case Kind::kLost: line += ' ' + description; break;
    case Kind::kRestored: break;
  }
  return line;
}

// Carries the sequence number too, which the text line leaves out.
nlohmann::ordered_json ChangeEvent::ToJson() const {
  nlohmann::ordered_json j = {{"time", IsoTime(timeNs)}, {"event", KindName(kind)}, {"sequence", sequence}};
  switch (kind) {
    case Kind::kRising:
    case Kind::kFalling: j["point"] = point; break;
    case Kind::kState:
      j["state"] = state;
      j["state_names"] = StateNames(state);
      break;
    case Kind::kLost: j["description"] = description; break;
    case Kind::kRestored: break;
  }
  return j;
}

ChangeWatcher::ChangeWatcher(const std::vector<PointField>& fields, uint32_t ioCount, std::vector<uint8_t> inputs,
                             int32_t state)
    : watched_(std::min(ioCount, kMaxPoints), fields.empty()), inputs_(std::move(inputs)), state_(state) {
  // Points past the gateway's count are dropped here, and overlapping fields set the same flag, so
  // a point gives one event per change.
  for (const PointField& f : fields)
    for (uint32_t p = f.first; p <= f.Last() && p < watched_.size(); ++p) watched_[p] = true;
}

std::vector<ChangeEvent> ChangeWatcher::Inputs(uint64_t sequence, uint64_t timeNs, const std::vector<uint8_t>& inputs) {
  std::vector<ChangeEvent> events;
  for (uint32_t p = 0; p < watched_.size(); ++p) {
    // From 0x01 to 0x09 only point 3 differs, and it rises.
    const bool before = Bit(inputs_, p), now = Bit(inputs, p);
    if (watched_[p] && before != now) {
      ChangeEvent e;
      e.kind = now ? ChangeEvent::Kind::kRising : ChangeEvent::Kind::kFalling;
      e.timeNs = timeNs;
      e.sequence = sequence;
      e.point = p;
      events.push_back(e);
    }
  }
  inputs_ = inputs;
  return events;
}

std::optional<ChangeEvent> ChangeWatcher::State(uint64_t sequence, uint64_t timeNs, int32_t state) {
  // A repeated state gives no event.
  if (state == state_) return std::nullopt;
  state_ = state;
  ChangeEvent e;
  e.kind = ChangeEvent::Kind::kState;
  e.timeNs = timeNs;
  e.sequence = sequence;
  e.state = state;
  return e;
}

}  // namespace tembrel::ctl
