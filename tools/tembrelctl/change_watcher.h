#pragma once
// What watch prints: the changes of the points watched and of the state,
// found by comparing each image and state the server signals with the last
// one seen (so a missed signal still gives the right edges).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "point_field.h"

namespace tembrel::ctl {

struct ChangeEvent {
  enum class Kind { kRising, kFalling, kState, kLost, kRestored };
  Kind kind = Kind::kRising;
  uint64_t timeNs = 0;  // since the epoch
  uint64_t sequence = 0;
  uint32_t point = 0;       // kRising, kFalling
  int32_t state = 0;        // kState
  std::string description;  // kLost

  // "2026-12-18T16:40:01.123456Z rising 5", "... state 0x28 LoVolt Running",
  // "... lost <description>", "... restored".
  std::string Line() const;
  nlohmann::ordered_json ToJson() const;
};

class ChangeWatcher {
 public:
  // fields empty: every point of the gateway. inputs and state: the image
  // and state the watch starts from.
  ChangeWatcher(const std::vector<PointField>& fields, uint32_t ioCount, std::vector<uint8_t> inputs, int32_t state);

  // The edges of the watched points since the last image, lowest point first.
  std::vector<ChangeEvent> Inputs(uint64_t sequence, uint64_t timeNs, const std::vector<uint8_t>& inputs);
  // A state event when the state differs from the last one.
  std::optional<ChangeEvent> State(uint64_t sequence, uint64_t timeNs, int32_t state);

 private:
  std::vector<bool> watched_;  // by point
  std::vector<uint8_t> inputs_;
  int32_t state_;
};

}  // namespace tembrel::ctl
