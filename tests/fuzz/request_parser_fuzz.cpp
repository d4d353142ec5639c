// Feeds an arbitrary byte stream to the Modbus/TCP request path as a
// connection would: frames split off the front one after another, each
// decoded and answered by a unit's register map. The first two bytes pick the
// unit's point count and whether it is open and scanning. Every frame must
// lie inside the stream, every reply fit a PDU and say what it answers, and
// every write merge only the unit's bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "modbus_codec.h"
#include "unit_table.h"

using namespace tembrel::modbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  UnitSnapshot unit;
  unit.ioCount = uint32_t(data[0]) * 2;  // 0 to 510, also not a multiple of 8
  unit.open = data[1] & 1;
  unit.scanning = data[1] & 2;
  unit.trips = data[1];
  for (size_t i = 0; i < 64; ++i) {
    unit.inputs[i] = uint8_t(i * 37);
    unit.outputs[i] = uint8_t(i * 11);
  }
  static const UnitTable table({0, 1, 2, 3, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 200, 509, 510, 511},
                               {"Qel", "tembrel-modbus", "1", "127.0.0.1:10001"});
  // The stream in a block of its own size, so ASan sees a read past it.
  std::vector<uint8_t> stream(data + 2, data + size);
  size_t at = 0;
  while (at <= stream.size()) {
    Frame frame;
    size_t consumed = 0;
    const Split s = SplitFrame(std::span<const uint8_t>(stream.data() + at, stream.size() - at), frame, consumed);
    if (s != Split::kFrame) break;
    if (consumed < kMbapBytes + 1 || consumed > kMaxAduBytes || at + consumed > stream.size()) abort();
    if (frame.pdu.size() != consumed - kMbapBytes || frame.pdu.data() != stream.data() + at + kMbapBytes) abort();
    at += consumed;
    Request request;
    uint8_t pdu[kMaxPduBytes];
    const Exception e = DecodeRequest(frame.pdu, request);
    if (e != kOk) {
      if (ExceptionPdu(pdu, frame.pdu[0], e) != 2) abort();
      continue;
    }
    if (request.data.size() && (request.data.data() < frame.pdu.data() ||
                                request.data.data() + request.data.size() > frame.pdu.data() + frame.pdu.size()))
      abort();
    const UnitTable::Outcome o = table.Answer(request, unit, pdu);
    if (o.pduBytes < 2 || o.pduBytes > kMaxPduBytes) abort();
    if (pdu[0] & 0x80) {
      if (o.pduBytes != 2 || o.write || pdu[0] != (request.function | 0x80) || pdu[1] == 0) abort();
      continue;
    }
    if (pdu[0] != request.function) abort();
    if (request.function <= kReadInputRegisters && o.pduBytes != 2u + pdu[1]) abort();
    if (o.write) {
      const size_t bytes = std::min<uint32_t>(unit.ioCount, 512) / 8;
      if (o.job.values.size() != bytes || o.job.mask.size() != bytes) abort();
      for (size_t i = 0; i < bytes; ++i)
        if (o.job.values[i] & ~o.job.mask[i]) abort();
    }
  }
  return 0;
}
