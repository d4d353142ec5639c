#pragma once
// The simulator's side of the wire: the command codes, the answer frames it
// sends (well-formed or bent by a fault) and a tolerant reading of requests.
// Its own code on purpose, so it never shares a fault with the server's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tembrel::sim {

enum : uint8_t {
  kWriteIo = 0x06,
  kReadIo = 0x07,
  kSetIoAllocation = 0x10,
  kGetIoAllocation = 0x11,
  kStart = 0x12,
  kStop = 0x13,
  kGetStatus = 0x14,
  kExecuteSizing = 0x15,
  kGetIdCount = 0x16,
  kDumpId = 0x17,
  kGetAbnormalIdCount = 0x18,
  kDumpAbnormalId = 0x19,
  kSetIoCount = 0x1A,
  kGetIoCount = 0x1B,
};

// ':' + hex of header and data, the BCC (bccDelta added), CR LF. The length
// field says data.size() + lengthDelta.
std::string EncodeFrame(uint8_t code, uint8_t codeByte, const std::vector<uint8_t>& data, int lengthDelta = 0,
                        int bccDelta = 0);

struct Request {
  uint8_t code = 0;
  std::vector<uint8_t> payload;
};

// Reads a request tolerantly: either letter case, anything after the BCC
// (CR LF or not) ignored, header bytes 0 and 2 not insisted on. Refuses a
// missing ':', a non-hex digit, a text shorter than its length field says, a
// wrong BCC, an unknown code and a payload too short for its command.
std::optional<Request> DecodeRequest(const char* text, size_t size);

}  // namespace tembrel::sim
