/*
 * Turns answers into hex text frames and request frames back into a code and payload. Both
 * directions keep an 8-bit sum over the five header bytes and the data; the check byte is its
 * negative, so all raw bytes add up to 0 modulo 256. EncodeFrame can bend the length field or the
 * check byte, while DecodeRequest returns nothing for a frame it refuses.
 */
#include "sim_frame.h"

namespace tembrel::sim {
namespace {

bool KnownCode(uint8_t code) { return code == kWriteIo || code == kReadIo || (code >= 0x10 && code <= 0x1B); }

void AppendHex(std::string& text, uint8_t byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  text += kDigits[byte >> 4];
  text += kDigits[byte & 0x0F];
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EncodeFrame(uint8_t code, uint8_t codeByte, const std::vector<uint8_t>& data, int lengthDelta,
                        int bccDelta) {
  // Only the length field takes lengthDelta: 4 data bytes with a delta of 4 announce 8. The sum
  // covers the bent field, so the check byte still fits.
  const size_t m = data.size() + size_t(lengthDelta);
  const uint8_t header[5] = {0x00, code, codeByte, uint8_t(m >> 8), uint8_t(m)};
  std::string text;
  text.reserve(15 + 2 * data.size());
  text += ':';
  uint8_t sum = 0;
  for (uint8_t b : header) {
    AppendHex(text, b);
    sum = uint8_t(sum + b);
  }
  for (uint8_t b : data) {
    AppendHex(text, b);
    sum = uint8_t(sum + b);
  }
  // Code 0x12 with code byte 0 and no data sums to 0x12, so the check byte is 0xEE; a bccDelta of
  // 1 makes it 0xEF.
  AppendHex(text, uint8_t(uint8_t(-sum) + bccDelta));
  text += "\r\n";
  return text;
}

std::optional<Request> DecodeRequest(const char* text, size_t size) {
  if (size < 13 || text[0] != ':') return std::nullopt;
  auto byteAt = [&](size_t k) -> int {  // raw byte k, -1 if absent or not hex
    const size_t at = 1 + 2 * k;
    if (at + 1 >= size) return -1;
    const int hi = HexDigit(text[at]);
    const int lo = HexDigit(text[at + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
  };
  uint8_t sum = 0;
  int header[5];
  for (size_t k = 0; k < 5; ++k) {
    header[k] = byteAt(k);
    if (header[k] < 0) return std::nullopt;
    sum = uint8_t(sum + header[k]);
  }
  const size_t n = size_t(header[3]) * 256 + size_t(header[4]);
  // The ':' and ten header digits make 11, then come two digits per data byte and two for the
  // check byte: n = 4 needs 21 characters.
  if (11 + 2 * n + 2 > size) return std::nullopt;
  Request request;
  request.code = uint8_t(header[1]);
  request.payload.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const int b = byteAt(5 + k);
    if (b < 0) return std::nullopt;
    request.payload.push_back(uint8_t(b));
    sum = uint8_t(sum + b);
  }
  const int bcc = byteAt(5 + n);
  if (bcc < 0 || uint8_t(sum + bcc) != 0) return std::nullopt;
  if (!KnownCode(request.code)) return std::nullopt;
  size_t need = 0;
  if (request.code == kWriteIo || request.code == kReadIo) need = 4;
  if (request.code == kSetIoAllocation || request.code == kSetIoCount) need = 2;
  if (n < need) return std::nullopt;
  return request;
}

}  // namespace tembrel::sim
