/*
 * Turns a decoded request plus a snapshot of one unit into reply bytes, without touching the
 * gateway. Answer picks a handler by function code. Reads and identification finish their reply at
 * once, while a write fills in the confirming reply and also returns a values/mask job that has to
 * be carried out before that reply is true. Each handler checks its range before it indexes the
 * image or the writable set, and a refusal goes out as a two-byte exception with no job.
 */
#include "unit_table.h"

#include <algorithm>
#include <cstring>

namespace tembrel::modbus {
namespace {

bool Bit(const std::array<uint8_t, 64>& image, uint32_t point) {
  return point < 512 && ((image[point / 8] >> (point % 8)) & 1);
}

// Points at or past ioCount read as 0, so with ioCount 20 word 1 carries points 16 to 19 in bits 0
// to 3 and zeros above.
uint16_t Word(const std::array<uint8_t, 64>& image, uint32_t k, uint32_t ioCount) {
  uint16_t w = 0;
  for (uint32_t b = 0; b < 16; ++b)
    if (16 * k + b < ioCount && Bit(image, 16 * k + b)) w |= uint16_t(1u << b);
  return w;
}

// Rounds up so that a partly used last word still counts: ioCount 20 gives 35 / 16 = 2. The cap at
// 512 points keeps the result at 32 or below, clear of the status block's addresses.
uint32_t Words(uint32_t ioCount) { return (std::min<uint32_t>(ioCount, 512) + 15) / 16; }

UnitTable::Outcome Fail(uint8_t* pdu, uint8_t function, Exception code) {
  return {ExceptionPdu(pdu, function, code), false, {}};
}

WriteJob EmptyJob(uint32_t ioCount) {
  const size_t bytes = std::min<uint32_t>(ioCount, 512) / 8;
  return {std::vector<uint8_t>(bytes), std::vector<uint8_t>(bytes)};
}

// The mask marks the point as touched, and the value bit is only ever set, so switching a point
// off relies on the job starting out all zero. Points beyond the job's bytes are dropped, as when
// the last word of a 24-point unit reaches points 24 to 31.
void SetJobBit(WriteJob& job, uint32_t point, bool on) {
  if (point / 8 >= job.mask.size()) return;
  const uint8_t bit = uint8_t(1u << (point % 8));
  job.mask[point / 8] |= bit;
  if (on) job.values[point / 8] |= bit;
}

}  // namespace

size_t ExceptionPdu(uint8_t* pdu, uint8_t function, Exception code) {
  pdu[0] = uint8_t(function | 0x80);
  pdu[1] = uint8_t(code);
  return 2;
}

// Numbers outside 0 to 511 are skipped here, because bitset's set would throw on them.
UnitTable::UnitTable(const std::vector<int>& writable, DeviceIdentity identity) : identity_(std::move(identity)) {
  for (int p : writable)
    if (p >= 0 && p < 512) writable_.set(size_t(p));
}

UnitTable::Outcome UnitTable::Answer(const Request& r, const UnitSnapshot& u, uint8_t* pdu) const {
  switch (r.function) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
      return Read(r, u, pdu);
    case kWriteSingleCoil:
    case kWriteMultipleCoils:
      return WriteBits(r, u, pdu);
    case kWriteSingleRegister:
    case kWriteMultipleRegisters:
      return WriteWords(r, u, pdu);
    case kEncapsulatedInterface:
      return Identify(r, pdu);
    default:
      return Fail(pdu, r.function, kIllegalFunction);
  }
}

UnitTable::Outcome UnitTable::Read(const Request& r, const UnitSnapshot& u, uint8_t* pdu) const {
  // Summed in 32 bits so that an address near 65535 plus the count cannot wrap to a small end and
  // pass the range checks.
  const uint32_t first = r.address, end = uint32_t(r.address) + r.count;
  pdu[0] = r.function;
  if (r.function == kReadInputRegisters && first >= kStatusFirst) {
    // The status block: readable while scans fail, so the age and the failure show.
    if (end > kStatusFirst + kStatusCount) return Fail(pdu, r.function, kIllegalAddress);
    const uint16_t status[kStatusCount] = {
        uint16_t(u.state),
        uint16_t(u.sequence >> 48),
        uint16_t(u.sequence >> 32),
        uint16_t(u.sequence >> 16),
        uint16_t(u.sequence),
        uint16_t(std::min<uint32_t>(u.ageMs, 0xFFFF)),
        uint16_t(u.open && u.scanning),
        uint16_t(std::min<uint32_t>(u.trips, 0xFFFF)),
        uint16_t(u.safeHolds),
    };
    pdu[1] = uint8_t(r.count * 2);
    for (uint32_t a = first; a < end; ++a) PutBe16(pdu + 2 + 2 * (a - first), status[a - kStatusFirst]);
    return {2 + size_t(r.count) * 2, false, {}};
  }
  // The point tables: nothing but a good scan's data.
  if (!u.open) return Fail(pdu, r.function, kTargetFailed);
  const bool bits = r.function == kReadCoils || r.function == kReadDiscreteInputs;
  const uint32_t size = bits ? std::min<uint32_t>(u.ioCount, 512) : Words(u.ioCount);
  // A bad address is reported ahead of a failed scan, so a master asking beyond the unit's points
  // gets the same answer whether or not scans succeed.
  if (end > size) return Fail(pdu, r.function, kIllegalAddress);
  if (!u.scanning) return Fail(pdu, r.function, kTargetFailed);
  const auto& image = (r.function == kReadDiscreteInputs || r.function == kReadInputRegisters) ? u.inputs : u.outputs;
  if (bits) {
    // Ten points need (10 + 7) / 8 = 2 bytes. Bits are packed from the first point asked for, not
    // from a byte edge of the image, so point first + 9 lands in bit 1 of the second byte. The
    // bytes are cleared beforehand because the loop only sets bits.
    const size_t bytes = (size_t(r.count) + 7) / 8;
    pdu[1] = uint8_t(bytes);
    std::memset(pdu + 2, 0, bytes);
    for (uint32_t i = 0; i < r.count; ++i)
      if (Bit(image, first + i)) pdu[2 + i / 8] |= uint8_t(1u << (i % 8));
    return {2 + bytes, false, {}};
  }
  pdu[1] = uint8_t(r.count * 2);
  for (uint32_t k = first; k < end; ++k) PutBe16(pdu + 2 + 2 * (k - first), Word(image, k, u.ioCount));
  return {2 + size_t(r.count) * 2, false, {}};
}

UnitTable::Outcome UnitTable::WriteBits(const Request& r, const UnitSnapshot& u, uint8_t* pdu) const {
  if (!u.open) return Fail(pdu, r.function, kTargetFailed);
  const uint32_t first = r.address, end = uint32_t(r.address) + r.count;
  // Must come before the loop below: it holds p under 512, past which bitset's test throws. Unlike
  // a read, a write goes ahead without a recent good scan.
  if (end > std::min<uint32_t>(u.ioCount, 512)) return Fail(pdu, r.function, kIllegalAddress);
  for (uint32_t p = first; p < end; ++p)
    if (!writable_.test(p)) return Fail(pdu, r.function, kIllegalValue);
  // The five bytes are the function, the address and an echo of the value or count, which is how
  // Modbus confirms a write.
  Outcome o{5, true, EmptyJob(u.ioCount)};
  if (r.function == kWriteSingleCoil) {
    SetJobBit(o.job, first, r.single == 0xFF00);
    PutBe16(pdu + 3, r.single);
  } else {
    for (uint32_t i = 0; i < r.count; ++i) SetJobBit(o.job, first + i, (r.data[i / 8] >> (i % 8)) & 1);
    PutBe16(pdu + 3, r.count);
  }
  pdu[0] = r.function;
  PutBe16(pdu + 1, r.address);
  return o;
}

UnitTable::Outcome UnitTable::WriteWords(const Request& r, const UnitSnapshot& u, uint8_t* pdu) const {
  if (!u.open) return Fail(pdu, r.function, kTargetFailed);
  const uint32_t first = r.address, end = uint32_t(r.address) + r.count;
  if (end > Words(u.ioCount)) return Fail(pdu, r.function, kIllegalAddress);
  // A word is written whole or not at all: each of its points must be writable.
  for (uint32_t p = 16 * first; p < 16 * end; ++p)
    if (!writable_.test(p)) return Fail(pdu, r.function, kIllegalValue);
  Outcome o{5, true, EmptyJob(u.ioCount)};
  for (uint32_t k = first; k < end; ++k) {
    // The data holds the words one after another, high byte first, so word k starts at byte 2 * (k
    // - first).
    const uint16_t w = r.function == kWriteSingleRegister ? r.single : Be16(r.data.data() + 2 * (k - first));
    for (uint32_t b = 0; b < 16; ++b) SetJobBit(o.job, 16 * k + b, (w >> b) & 1);
  }
  pdu[0] = r.function;
  PutBe16(pdu + 1, r.address);
  PutBe16(pdu + 3, r.function == kWriteSingleRegister ? r.single : r.count);
  return o;
}

UnitTable::Outcome UnitTable::Identify(const Request& r, uint8_t* pdu) const {
  struct Object {
    uint8_t id;
    const std::string* text;
  };
  const Object objects[] = {{0x00, &identity_.vendor}, {0x01, &identity_.product}, {0x02, &identity_.version},
                            {0x80, &identity_.gateway}};
  // Basic (1) and regular (2) give objects 0-2 (no regular ones), extended (3) adds 0x80.
  size_t last = r.readCode == 3 ? 4 : 3;
  size_t start = 0;
  if (r.readCode == 4) {
    while (start < 4 && objects[start].id != r.objectId) ++start;
    if (start == 4) return Fail(pdu, r.function, kIllegalAddress);
    last = start + 1;
  } else {
    // Stream access from the object asked for; from the first when it is none of this category.
    while (start < last && objects[start].id != r.objectId) ++start;
    if (start == last) start = 0;
  }
  pdu[0] = r.function;
  pdu[1] = kMeiDeviceIdentification;
  pdu[2] = r.readCode;
  pdu[3] = 0x83;  // basic and extended, stream and individual access
  pdu[4] = 0x00;  // no more follows
  pdu[5] = 0x00;
  pdu[6] = 0;
  size_t n = 7;
  for (size_t i = start; i < last; ++i) {
    const std::string& text = *objects[i].text;
    // Cutting each text to 58 bytes bounds the reply at 7 + 4 * (2 + 58) = 247 bytes, within
    // Modbus's 253-byte PDU, so it always fits in one reply. pdu[6] counts the objects as they are
    // added.
    const size_t len = std::min<size_t>(text.size(), 58);
    pdu[n++] = objects[i].id;
    pdu[n++] = uint8_t(len);
    std::memcpy(pdu + n, text.data(), len);
    n += len;
    ++pdu[6];
  }
  return {n, false, {}};
}

}  // namespace tembrel::modbus
