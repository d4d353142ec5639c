#pragma once
// The typed results of the image members and the Manager.
#include <cstdint>
#include <string>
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

}  // namespace tembrel::client
