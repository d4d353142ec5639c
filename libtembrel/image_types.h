#pragma once
// The typed results of the image members and the Manager.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tembrel::client {

// Read and Exchange: the state and the input image (byte i holds points
// 8i..8i+7, point 8i in bit 0), from the refresh counted as sequence.
struct ImageState {
  uint64_t sequence = 0;
  int32_t state = 0;
  std::vector<uint8_t> inputs;
};

// Image.Info, and one entry of Manager.ListConnections.
struct ConnectionInfo {
  std::string address;
  std::string allocation;
  uint32_t ioCount = 0;
  uint32_t holders = 0;
  uint32_t subscribers = 0;
  uint64_t sequence = 0;
};

// InputsChanged: changed has a bit set for each point that changed since
// the previous scan.
struct InputsChange {
  uint64_t sequence = 0;
  uint64_t timestampNs = 0;  // wall clock of the scan, ns since 1970
  std::vector<uint8_t> inputs;
  std::vector<uint8_t> changed;
  // An InputsChanged with a change in it was dropped before this one (the
  // server's flow control): changed is not the inputs received before XOR
  // these. Take inputs as the image.
  bool lostBefore = false;
};

// Image.Safety: the fail-safe of the gateway's outputs.
struct SafetyState {
  std::string owner;  // the owner's unique name; empty when none
  uint32_t leaseMs = 0;
  uint32_t flags = 0;  // kSafeLatch, kSafeExclusive
  uint32_t remainingMs = 0;
  bool tripped = false;  // the safe state holds now
  uint32_t trips = 0;    // since the object was made
  std::string reason;    // the last trip's
};
// Arm's flags.
inline constexpr uint32_t kSafeLatch = 1;      // the safe state holds until Clear
inline constexpr uint32_t kSafeExclusive = 2;  // only the owner writes while armed

// One link-health counter of Manager.ListStatistics by its name (requests,
// timeouts, rtt_p99_us, ...).
struct StatisticsCounter {
  std::string name;
  uint64_t value = 0;
};

// One entry of Manager.ListStatistics: the connection's address text and its
// counters in the order the server sent them.
struct ConnectionStatistics {
  std::string address;
  std::vector<StatisticsCounter> values;

  // The named counter; 0 when the server sent none by that name.
  uint64_t Value(std::string_view name) const {
    for (const StatisticsCounter& c : values)
      if (c.name == name) return c.value;
    return 0;
  }
};

}  // namespace tembrel::client
