// Frame encoding and the checks of a received response, without a socket.
#include "gateway_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tembrel {
namespace {

// Checks the text form of gateway frames in both directions, and the two hex pair helpers. Request
// encodes into a frame-sized buffer and returns the text, after checking its length: 15 characters
// for the colon, five header bytes, BCC and CR LF, plus two per data byte. Response builds answers
// without using the encoder, and Decode passes them to DecodeResponse with recognisable filler in
// its outputs, so a test can tell what was written.
std::string Request(uint8_t code, std::vector<uint8_t> payload) {
  char text[kFrameChars];
  int length = EncodeRequest(code, payload.data(), int(payload.size()), text);
  EXPECT_EQ(length, 15 + 2 * int(payload.size()));
  return std::string(text, size_t(length));
}

TEST(GatewayFrame, WorkedRequests) {
  // The BCC is the negated low byte of the sum: 0x14 + 0xFF = 0x113, low byte 0x13, negated 0xED.
  EXPECT_EQ(Request(0x14, {}), ":0014FF0000ED\r\n");
  EXPECT_EQ(Request(0x07, {0x00, 0x00, 0x00, 0x40}), ":0007FF000400000040B6\r\n");
  EXPECT_EQ(Request(0x10, {0x00, 0x02}), ":0010FF00020002ED\r\n");
}

TEST(GatewayFrame, RequestThatDoesNotFitIsRefused) {
  char text[kFrameChars];
  std::vector<uint8_t> payload(743);
  // 742 data bytes make 15 + 1484 = 1499 characters; one byte more would need 1501.
  EXPECT_EQ(EncodeRequest(0x06, payload.data(), 742, text), 1499);
  EXPECT_EQ(EncodeRequest(0x06, payload.data(), 743, text), -1);
}

TEST(GatewayFrame, HexBytes) {
  // Just the two digits, with no terminator, so the strings below are built with an explicit
  // length.
  char out[2];
  EncodeHexByte(0xAB, out);
  EXPECT_EQ(std::string(out, 2), "AB");
  EncodeHexByte(0x05, out);
  EXPECT_EQ(std::string(out, 2), "05");

  // A pair is read as a signed hex number and cut to a byte: a blank or sign may lead, reading
  // stops at the first non-digit, and no digits give 0. "-F" is -15, hence 0xF1.
  struct Case {
    const char* pair;
    int value;
  } cases[] = {
      {"ff", 0xFF}, {"Ff", 0xFF}, {"0a", 0x0A}, {" 7", 0x07}, {"+9", 0x09},
      {"-1", 0xFF}, {"5x", 0x05}, {"x5", 0x00}, {"  ", 0x00}, {"-F", 0xF1},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHexByte(c.pair), c.value) << c.pair;
}

// Builds a response text with a correct BCC unless told otherwise.
std::string Response(uint8_t echo, uint8_t codeByte, std::vector<uint8_t> data, int bccDelta = 0,
                     bool lower = false) {
  // The data length goes in two bytes, high byte first.
  std::vector<uint8_t> raw = {0x00, echo, codeByte, uint8_t(data.size() >> 8), uint8_t(data.size())};
  raw.insert(raw.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : raw) sum = uint8_t(sum + b);
  // Makes all bytes add up to 0 modulo 256; a bccDelta of 1 breaks that by one.
  raw.push_back(uint8_t(-sum + bccDelta));
  std::string text = ":";
  char pair[3];
  for (uint8_t b : raw) {
    std::snprintf(pair, sizeof pair, lower ? "%02x" : "%02X", b);
    text += pair;
  }
  return text + "\r\n";
}

struct Decoded {
  int result;
  int m;
  std::string error;
  std::vector<uint8_t> dest;
};

// An r of -2 stands for the text's own length, which leaves 0 and -1 free to act as receive
// results.
Decoded Decode(const std::string& text, uint8_t code, int destCap = kAreaBytes, int r = -2) {
  // None of these starting values is a result the tests expect from a decode, so an output left
  // alone shows.
  Decoded d{0, -1, "", std::vector<uint8_t>(size_t(destCap), 0xEE)};
  ErrorText error;
  error.assign("untouched");
  d.result = DecodeResponse(text.data(), r == -2 ? int(text.size()) : r, code, d.dest.data(), destCap, &d.m, error);
  d.error = error.c_str();
  return d;
}

TEST(GatewayFrame, AcceptedResponses) {
  // The shortest answer: 15 characters, no data.
  Decoded empty = Decode(Response(0x12, 0x00, {}), 0x12);
  EXPECT_EQ(empty.result, 0);
  EXPECT_EQ(empty.m, 0);
  EXPECT_EQ(empty.error, "untouched");

  // Any code byte, lowercase digits.
  Decoded data = Decode(Response(0x14, 0x9C, {0x21}, 0, true), 0x14);
  EXPECT_EQ(data.result, 0);
  EXPECT_EQ(data.m, 1);
  EXPECT_EQ(data.dest[0], 0x21);
  EXPECT_EQ(data.dest[1], 0xEE);

  // Anything after the BCC is not looked at.
  EXPECT_EQ(Decode(Response(0x14, 0, {0x01}) + "trailing", 0x14).result, 0);
}

TEST(GatewayFrame, RejectedResponses) {
  // Its bytes 14, 03, 00, 01 and 20 sum to 0x38, so the BCC is C8; the whole text is 17
  // characters.
  const std::string good = Response(0x14, 0x03, {0x20});
  struct Case {
    const char* name;
    uint8_t code;
    std::string text;
    int r;  // -2: the text's length
    int destCap;
    // Rcv is printed in decimal, the other numbers in hex: RLen=11 is 17 characters, DLen=41 is 65
    // bytes against Max=40, which is 64.
    std::string error;
  } cases[] = {
      {"time-out", 0x14, "", 0, kAreaBytes, "Failed received response packet Rcv=0 bytes"},
      {"socket error", 0x14, "", -1, kAreaBytes, "Failed received response packet Rcv=-1 bytes"},
      {"14 characters, well formed", 0x14, good.substr(0, 14), -2, kAreaBytes,
       "Failed received response packet Rcv=14 bytes"},
      {"no colon", 0x14, ";" + good.substr(1), -2, kAreaBytes,
       "Failed received response packet Req=14,Cmd=14,Code=3,RLen=11"},
      {"byte 0 not zero", 0x14, ":01" + good.substr(3), -2, kAreaBytes,
       "Failed received response packet Req=14,Cmd=14,Code=3,RLen=11"},
      {"wrong echo", 0x14, Response(0x1B, 0x03, {0x20}), -2, kAreaBytes,
       "Failed received response packet Req=14,Cmd=1b,Code=3,RLen=11"},
      {"wrong BCC", 0x14, Response(0x14, 0x03, {0x20}, 1), -2, kAreaBytes,
       "Error BCC of received response packet Cmd=14,RcvBCC=c9,CalcBCC=c8,RLen=11"},
      {"length past the datagram", 0x14, ":0014000004" "2021" "00\r\n", -2, kAreaBytes,
       "Failed received response packet Cmd=14,DLen=4,RLen=13"},
      {"length past the destination", 0x07, Response(0x07, 0, std::vector<uint8_t>(65, 1)), -2, 64,
       "Too long data of received response packet Cmd=7,DLen=41,Max=40"},
  };
  for (const Case& c : cases) {
    Decoded d = Decode(c.text, c.code, c.destCap, c.r);
    EXPECT_EQ(d.result, -1) << c.name;
    // Decode starts this at -1, so a rejection must actively set it to 0.
    EXPECT_EQ(d.m, 0) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
  }
}

TEST(GatewayFrame, LengthBoundsNeverDecodePastEitherEnd) {
  // 64 data bytes fit the 64-byte destination exactly; the byte after stays.
  std::vector<uint8_t> data(64, 0x5A);
  Decoded fit = Decode(Response(0x07, 0, data), 0x07, 64);
  EXPECT_EQ(fit.result, 0);
  EXPECT_EQ(fit.m, 64);
  // A datagram cut short after its header: rejected, destination untouched.
  std::string cut = Response(0x07, 0, data).substr(0, 40);
  Decoded d = Decode(cut, 0x07, 64);
  EXPECT_EQ(d.result, -1);
  EXPECT_EQ(d.dest[0], 0xEE);
}

}  // namespace
}  // namespace tembrel
