#pragma once
// Modbus/TCP on the wire: splitting a byte stream into MBAP frames, decoding
// a request PDU into its fields with the protocol's checks, and writing the
// MBAP header of a reply. No sockets, no allocation: the server and the
// fuzzer run the same code.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tembrel::modbus {

inline constexpr size_t kMbapBytes = 7;    // transaction, protocol, length, unit
inline constexpr size_t kMaxPduBytes = 253;
inline constexpr size_t kMaxAduBytes = kMbapBytes + kMaxPduBytes;

// Function codes served.
enum Function : uint8_t {
  kReadCoils = 1,
  kReadDiscreteInputs = 2,
  kReadHoldingRegisters = 3,
  kReadInputRegisters = 4,
  kWriteSingleCoil = 5,
  kWriteSingleRegister = 6,
  kWriteMultipleCoils = 15,
  kWriteMultipleRegisters = 16,
  kEncapsulatedInterface = 43,
};

// Exception codes.
enum Exception : uint8_t {
  kOk = 0,
  kIllegalFunction = 0x01,
  kIllegalAddress = 0x02,
  kIllegalValue = 0x03,
  kDeviceFailure = 0x04,
  kPathUnavailable = 0x0A,
  kTargetFailed = 0x0B,
};

inline constexpr uint8_t kMeiDeviceIdentification = 14;

// One frame as it came: the PDU points into the caller's buffer.
struct Frame {
  uint16_t transaction = 0;
  uint8_t unit = 0;
  std::span<const uint8_t> pdu;  // function code and data, 1 to 253 bytes
};

enum class Split {
  kFrame,     // a whole frame at the front; `consumed` bytes belong to it
  kNeedMore,  // not yet a whole frame
  kBad,       // a protocol id other than 0 or a length outside 2..254: the stream cannot be trusted
};

// Looks at the front of buffer.
Split SplitFrame(std::span<const uint8_t> buffer, Frame& frame, size_t& consumed);

// A decoded request. For the bit and register writes `data` holds the packed
// bits (coils, as sent) or the big-endian register values.
struct Request {
  uint8_t function = 0;
  uint16_t address = 0;
  uint16_t count = 0;                 // points or registers; 1 for the single writes
  std::span<const uint8_t> data;      // the values written
  uint16_t single = 0;                // the value of function 5 or 6
  uint8_t meiType = 0, readCode = 0, objectId = 0;  // function 43
};

// Decodes the PDU; the exception code a server answers with, or kOk. The
// checks are the protocol's, in its order: a function not served (01), then
// the PDU's length, counts and byte counts and the values of function 5
// (03). Addresses are the unit's to check.
Exception DecodeRequest(std::span<const uint8_t> pdu, Request& request);

// The MBAP header of a reply whose PDU has pduBytes bytes, into out[0..6].
void WriteMbap(uint8_t* out, uint16_t transaction, uint8_t unit, size_t pduBytes);

// A whole exception reply (9 bytes) into out.
void WriteException(uint8_t* out, uint16_t transaction, uint8_t unit, uint8_t function, Exception code);

inline uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

}  // namespace tembrel::modbus
