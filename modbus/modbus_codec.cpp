/*
 * Turns received bytes into Modbus requests and writes reply headers, working only on the caller's
 * buffers. SplitFrame finds one frame by its MBAP length, and DecodeRequest then checks that
 * frame's PDU and fills a Request. The spans in both results point into the input, so the buffer
 * must stay unchanged while they are in use.
 */
#include "modbus_codec.h"

namespace tembrel::modbus {
namespace {

// The protocol's limits on one request.
constexpr uint16_t kMaxReadBits = 2000;
// 1968 bits and 123 registers both pack into 246 bytes, which with the 6 bytes ahead of them stays
// within a PDU of 253.
constexpr uint16_t kMaxWriteBits = 1968;
constexpr uint16_t kMaxReadRegisters = 125;
constexpr uint16_t kMaxWriteRegisters = 123;

}  // namespace

Split SplitFrame(std::span<const uint8_t> buffer, Frame& frame, size_t& consumed) {
  // A wrong protocol id shows after 4 bytes and a wrong length after 6, so a bad stream is refused
  // without waiting for a seventh.
  if (buffer.size() < kMbapBytes) {
    // What came so far must already look like a header.
    if (buffer.size() >= 4 && Be16(buffer.data() + 2) != 0) return Split::kBad;
    if (buffer.size() >= 6) {
      const uint16_t length = Be16(buffer.data() + 4);
      if (length < 2 || length > kMaxPduBytes + 1) return Split::kBad;
    }
    return Split::kNeedMore;
  }
  const uint8_t* p = buffer.data();
  const uint16_t length = Be16(p + 4);  // unit id and PDU
  if (Be16(p + 2) != 0 || length < 2 || length > kMaxPduBytes + 1) return Split::kBad;
  // The length field does not count the 6 bytes up to and including itself: length 6 makes a frame
  // of 12 bytes with a PDU of 5.
  const size_t total = 6 + size_t(length);
  if (buffer.size() < total) return Split::kNeedMore;
  frame.transaction = Be16(p);
  frame.unit = p[6];
  frame.pdu = buffer.subspan(kMbapBytes, length - 1);
  consumed = total;
  return Split::kFrame;
}

Exception DecodeRequest(std::span<const uint8_t> pdu, Request& r) {
  r = Request{};
  if (pdu.empty()) return kIllegalFunction;
  const uint8_t* p = pdu.data();
  const size_t n = pdu.size();
  r.function = p[0];
  switch (r.function) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters: {
      if (n != 5) return kIllegalValue;
      r.address = Be16(p + 1);
      r.count = Be16(p + 3);
      const bool bits = r.function <= kReadDiscreteInputs;
      if (r.count == 0 || r.count > (bits ? kMaxReadBits : kMaxReadRegisters)) return kIllegalValue;
      return kOk;
    }
    case kWriteSingleCoil:
    case kWriteSingleRegister:
      if (n != 5) return kIllegalValue;
      r.address = Be16(p + 1);
      r.single = Be16(p + 3);
      r.count = 1;
      if (r.function == kWriteSingleCoil && r.single != 0x0000 && r.single != 0xFF00) return kIllegalValue;
      return kOk;
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters: {
      if (n < 6) return kIllegalValue;
      r.address = Be16(p + 1);
      r.count = Be16(p + 3);
      const uint8_t bytes = p[5];
      const bool bits = r.function == kWriteMultipleCoils;
      if (r.count == 0 || r.count > (bits ? kMaxWriteBits : kMaxWriteRegisters)) return kIllegalValue;
      // Bits round up to whole bytes: 10 coils take 2 bytes, 10 registers take 20.
      const size_t expected = bits ? (size_t(r.count) + 7) / 8 : size_t(r.count) * 2;
      if (bytes != expected || n != 6 + expected) return kIllegalValue;
      r.data = pdu.subspan(6, expected);
      return kOk;
    }
    case kEncapsulatedInterface:
      if (n < 2) return kIllegalValue;
      r.meiType = p[1];
      // Checked ahead of the exact length, so another type gets 01 whatever its size.
      if (r.meiType != kMeiDeviceIdentification) return kIllegalFunction;
      if (n != 4) return kIllegalValue;
      r.readCode = p[2];
      r.objectId = p[3];
      if (r.readCode < 1 || r.readCode > 4) return kIllegalValue;
      return kOk;
    default:
      return kIllegalFunction;
  }
}

void WriteMbap(uint8_t* out, uint16_t transaction, uint8_t unit, size_t pduBytes) {
  PutBe16(out, transaction);
  PutBe16(out + 2, 0);
  PutBe16(out + 4, uint16_t(pduBytes + 1));
  out[6] = unit;
}

void WriteException(uint8_t* out, uint16_t transaction, uint8_t unit, uint8_t function, Exception code) {
  WriteMbap(out, transaction, unit, 2);
  // The top bit marks an exception: function 3 comes back as 0x83.
  out[7] = uint8_t(function | 0x80);
  out[8] = uint8_t(code);
}

}  // namespace tembrel::modbus
