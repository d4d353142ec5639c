/*
 * Turns raw bytes into the gateway's text frames and back, and runs one exchange over a UdpComm.
 * Transact sends, blocks in Receive and hands the result to TakeResponse; a caller that waits by
 * itself uses the two halves, carrying sentUs across and putting the datagram into areas.frame.
 * TakeResponse has the text checked and decoded, then counts the outcome on the link.
 */
#include "gateway_frame.h"

#include <cstring>
#include <ctime>

#include "udp_comm.h"

namespace tembrel {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr const char* kFailedReceived = "Failed received response packet";

// Monotonic, so a change of the wall clock cannot distort a round trip.
uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Writes exactly two characters and no terminator: 0xA5 becomes 'A', '5'.
void EncodeHexByte(uint8_t value, char out[2]) {
  out[0] = kHex[value >> 4];
  out[1] = kHex[value & 0x0F];
}

// Reads the pair as strtol(pair, 16) would: leading blanks and a sign, then
// digits up to the first non-digit; the low 8 bits of the number.
uint8_t DecodeHexByte(const char in[2]) {
  int i = 0;
  while (i < 2 && (in[i] == ' ' || (in[i] >= '\t' && in[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < 2 && (in[i] == '+' || in[i] == '-')) {
    negative = in[i] == '-';
    ++i;
  }
  int value = 0;
  for (; i < 2; ++i) {
    int digit = HexDigit(in[i]);
    // There is no error result: "1G" gives 1 and "G1" gives 0. Refusing a garbled frame is left to
    // the header and BCC checks.
    if (digit < 0) break;
    value = value * 16 + digit;
  }
  // The sign wraps into the byte, so "-1" gives 0xFF.
  return uint8_t(negative ? -value : value);
}

int EncodeRequest(uint8_t code, const uint8_t* payload, int n, char* text) {
  // The 15 are the colon, ten characters of header, two of BCC and CR LF. The largest n that fits
  // is 742, giving 1499 characters.
  if (n < 0 || 15 + 2 * n > kFrameChars) return -1;
  const uint8_t header[5] = {0x00, code, 0xFF, uint8_t(n >> 8), uint8_t(n)};
  char* out = text;
  uint8_t sum = 0;
  *out++ = ':';
  for (uint8_t b : header) {
    EncodeHexByte(b, out);
    out += 2;
    sum = uint8_t(sum + b);
  }
  for (int i = 0; i < n; ++i) {
    EncodeHexByte(payload[i], out);
    out += 2;
    sum = uint8_t(sum + payload[i]);
  }
  // The BCC is the negated byte sum, so all raw bytes and the BCC add up to 0 modulo 256. Code
  // 0x14 without payload sums to 0x113, kept as 0x13, and its BCC is 0xED.
  EncodeHexByte(uint8_t(-sum), out);
  out += 2;
  *out++ = '\r';
  *out++ = '\n';
  return int(out - text);
}

int DecodeResponse(const char* text, int r, uint8_t code, uint8_t* dest, int destCap, int* m,
                   ErrorText& errorText) {
  *m = 0;
  // Also catches 0 and negative r, before the fixed positions below are read.
  if (r < kMinResponseChars) {
    errorText.format("%s Rcv=%d bytes", kFailedReceived, r);
    return -1;
  }
  // After the colon each byte takes two characters, so the five header bytes start at 1, 3, 5, 7
  // and 9 and the data at 11.
  const uint8_t zero = DecodeHexByte(text + 1);
  const uint8_t echo = DecodeHexByte(text + 3);
  const uint8_t codeByte = DecodeHexByte(text + 5);
  const uint8_t lengthHigh = DecodeHexByte(text + 7);
  const uint8_t lengthLow = DecodeHexByte(text + 9);
  if (text[0] != ':' || zero != 0 || echo != code) {
    errorText.format("%s Req=%x,Cmd=%x,Code=%x,RLen=%x", kFailedReceived, unsigned(code), unsigned(echo),
                     unsigned(codeByte), unsigned(r));
    return -1;
  }
  // High byte first: 0x01 and 0x02 mean 258 data bytes.
  const int length = lengthHigh * 256 + lengthLow;
  // The data and the BCC must lie inside what was received, and the data
  // inside the destination: nothing is decoded past either bound.
  if (11 + 2 * length + 2 > r) {
    errorText.format("%s Cmd=%x,DLen=%x,RLen=%x", kFailedReceived, unsigned(code), unsigned(length),
                     unsigned(r));
    return -1;
  }
  if (length > destCap) {
    errorText.format("%s Cmd=%x,DLen=%x,Max=%x", "Too long data of received response packet", unsigned(code),
                     unsigned(length), unsigned(destCap));
    return -1;
  }
  uint8_t sum = uint8_t(zero + echo + codeByte + lengthHigh + lengthLow);
  const char* data = text + 11;
  for (int i = 0; i < length; ++i) {
    dest[i] = DecodeHexByte(data + 2 * i);
    sum = uint8_t(sum + dest[i]);
  }
  const uint8_t received = DecodeHexByte(data + 2 * length);
  const uint8_t calculated = uint8_t(-sum);
  // By now dest is already filled, so a caller must go by the return value; *m is still 0 here.
  if (received != calculated) {
    errorText.format("%s Cmd=%x,RcvBCC=%x,CalcBCC=%x,RLen=%x", "Error BCC of received response packet",
                     unsigned(code), unsigned(received), unsigned(calculated), unsigned(r));
    return -1;
  }
  *m = length;
  return 0;
}

int SendRequest(UdpComm& comm, FrameAreas& areas, uint8_t code, const uint8_t* payload, int n, uint64_t* sentUs) {
  const int length = EncodeRequest(code, payload, n, areas.requestText);
  *sentUs = NowUs();
  // A failed encoding is caught before Send sees its negative length, and a partly sent datagram
  // counts as a failure.
  if (length < 0 || comm.Send(areas.requestText, length) != length) {
    comm.ErrorText.format("%s", "Failed sending request packet");
    return -1;
  }
  return 0;
}

int TakeResponse(UdpComm& comm, FrameAreas& areas, ErrorText* pending, uint8_t code, int r, uint64_t sentUs,
                 uint8_t* dest, int destCap, int* m) {
  // A time-out or socket error comes through here too: DecodeResponse refuses it as too short, and
  // r then decides what is counted.
  if (DecodeResponse(areas.frame, r, code, dest, destCap, m, comm.ErrorText) != 0) {
    // A datagram longer than the area (or a socket error) is refused too;
    // an interrupted wait is nobody's answer.
    if (r == 0)
      comm.Counters().Timeout();
    else if (r > 0 || !comm.Interrupted())
      comm.Counters().Rejected();
    return -1;
  }
  // Reached only by a frame that passed every check, so a refused one neither marks the request
  // answered nor adds a round trip.
  comm.Answered();
  comm.Counters().RoundTrip(NowUs() - sentUs);
  if (pending) pending->clear();
  return 0;
}

int Transact(UdpComm& comm, FrameAreas& areas, ErrorText* pending, uint8_t code, const uint8_t* payload,
             int n, uint8_t* dest, int destCap, int* m) {
  *m = 0;
  uint64_t sentUs = 0;
  // A failed send ends the exchange without counting a time-out or a rejection; *m was zeroed
  // above because DecodeResponse is not reached on this path.
  if (SendRequest(comm, areas, code, payload, n, &sentUs) != 0) return -1;
  const int r = comm.Receive(areas.frame, kFrameChars);
  return TakeResponse(comm, areas, pending, code, r, sentUs, dest, destCap, m);
}

}  // namespace tembrel
