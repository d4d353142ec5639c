// Feeds arbitrary datagrams to the response decoder. The first input byte picks
// the command code and the destination size (64 or 512 bytes, as the commands
// supply). The decoder must stay inside both the datagram and the destination,
// and every accepted frame, encoded again, must decode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gateway_frame.h"

using namespace tembrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > size_t(kFrameChars) + 1) return 0;
  const uint8_t selector = data[0];
  const uint8_t code = selector & 0x7F;
  const int destCap = (selector & 0x80) ? kAreaBytes : kImageBytes;
  // Exactly the received characters, in a heap block of their own size, so
  // ASan sees any read past the datagram.
  const size_t r = size - 1;
  std::vector<char> datagram(data + 1, data + size);
  std::vector<uint8_t> dest(static_cast<size_t>(destCap));
  int m = -1;
  ErrorText error;
  // Below 15 characters the decoder must not look at the text at all.
  const char* text = r == 0 ? nullptr : datagram.data();
  int result = DecodeResponse(text, int(r), code, dest.data(), destCap, &m, error);
  if (result != 0) {
    if (m != 0 || error.empty()) abort();
    return 0;
  }
  if (m < 0 || m > destCap || 13 + 2 * m > int(r)) abort();

  // Encode the accepted frame anew: header as decoded, data, fresh BCC.
  std::vector<uint8_t> raw(5 + size_t(m) + 1);
  raw[0] = 0;
  raw[1] = code;
  raw[2] = DecodeHexByte(datagram.data() + 5);
  raw[3] = uint8_t(m >> 8);
  raw[4] = uint8_t(m);
  std::memcpy(raw.data() + 5, dest.data(), size_t(m));
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < raw.size(); ++i) sum = uint8_t(sum + raw[i]);
  raw.back() = uint8_t(-sum);
  std::vector<char> again(1 + 2 * raw.size() + 2);
  again[0] = ':';
  for (size_t i = 0; i < raw.size(); ++i) EncodeHexByte(raw[i], again.data() + 1 + 2 * i);
  again[again.size() - 2] = '\r';
  again[again.size() - 1] = '\n';

  std::vector<uint8_t> dest2(static_cast<size_t>(destCap));
  int m2 = -1;
  if (DecodeResponse(again.data(), int(again.size()), code, dest2.data(), destCap, &m2, error) != 0) abort();
  if (m2 != m || std::memcmp(dest.data(), dest2.data(), size_t(m)) != 0) abort();
  return 0;
}
