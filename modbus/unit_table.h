#pragma once
// The register map of one unit over a snapshot of its gateway's image:
// answers a decoded request with the reply's PDU, or with the write it asks
// for (the reply then waits for the gateway). No I/O, no bus.
//
//   discrete inputs  2        0 .. ioCount-1   input points
//   coils            1 5 15   0 .. ioCount-1   output points
//   input registers  4        0 .. words-1     input image, point 16k in bit 0 of word k
//                             100 .. 108       state, sequence (4 words), age, scanning, trips, safe
//   holding regs     3 6 16   0 .. words-1     output image words
#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "modbus_codec.h"

namespace tembrel::modbus {

inline constexpr uint16_t kStatusFirst = 100;
inline constexpr uint16_t kStatusCount = 9;

// What a read sees of a unit, taken without a bus call.
struct UnitSnapshot {
  bool open = false;      // the gateway is open and its image mapped
  bool scanning = false;  // the latest scan succeeded (and is recent)
  uint32_t ioCount = 0;
  int32_t state = 0;
  uint64_t sequence = 0;
  uint32_t ageMs = 0xFFFF;  // since the last good scan, saturating
  uint32_t trips = 0;
  bool safeHolds = false;
  std::array<uint8_t, 64> inputs{};
  std::array<uint8_t, 64> outputs{};  // as last written to the gateway
};

// The merge a write asks for, ioCount/8 bytes each (Write's arguments).
struct WriteJob {
  std::vector<uint8_t> values;
  std::vector<uint8_t> mask;
};

// Function 43/14's objects.
struct DeviceIdentity {
  std::string vendor;   // object 0
  std::string product;  // object 1
  std::string version;  // object 2
  std::string gateway;  // object 0x80: the gateway's address
};

class UnitTable {
 public:
  explicit UnitTable(const std::vector<int>& writable, DeviceIdentity identity);

  struct Outcome {
    size_t pduBytes = 0;  // the reply's PDU (an exception, or for a write the reply once confirmed)
    bool write = false;   // job is to be written first
    WriteJob job;
  };
  // pdu has room for kMaxPduBytes.
  Outcome Answer(const Request& request, const UnitSnapshot& unit, uint8_t* pdu) const;

  const DeviceIdentity& Identity() const { return identity_; }

 private:
  Outcome Read(const Request& r, const UnitSnapshot& u, uint8_t* pdu) const;
  Outcome WriteBits(const Request& r, const UnitSnapshot& u, uint8_t* pdu) const;
  Outcome WriteWords(const Request& r, const UnitSnapshot& u, uint8_t* pdu) const;
  Outcome Identify(const Request& r, uint8_t* pdu) const;

  std::bitset<512> writable_;
  DeviceIdentity identity_;
};

// An exception PDU (2 bytes).
size_t ExceptionPdu(uint8_t* pdu, uint8_t function, Exception code);

}  // namespace tembrel::modbus
