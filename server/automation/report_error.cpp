/*
 * Turns failures into D-Bus error replies and sends finished ones. ReportError and SendError pass
 * their text through BusText, which checks it one sequence at a time with SequenceLength.
 * Exceptions from building or sending a reply end here, so the calling code gets no sign that one
 * was lost.
 */
#include "report_error.h"

#include <cstring>

namespace tembrel {

namespace {
constexpr std::size_t kDescriptionRoom = 255;

// Length of the UTF-8 sequence starting at s (at most left bytes), 0 when it is none.
std::size_t SequenceLength(const unsigned char* s, std::size_t left) {
  const unsigned char c = s[0];
  std::size_t n;
  uint32_t code;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (n > left) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    code = code << 6 | (s[i] & 0x3F);
  }
  // Overlong forms, surrogates and codes past 0x10FFFF are refused: E0 80 AF decodes to 0x2F,
  // below 0x800, so it is no sequence.
  if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return n;
}
}  // namespace

const char* ProgId(ReportingClass cls) {
  return cls == ReportingClass::kVekIoServer ? "Tembrel.VekIoServer.1" : "Tembrel.VekIoComm.1";
}

std::string BusText(const char* narrow) {
  std::string out;
  if (!narrow) return out;
  const auto* s = reinterpret_cast<const unsigned char*>(narrow);
  std::size_t left = std::strlen(narrow);
  while (left > 0) {
    std::size_t n = SequenceLength(s, left);
    if (n == 0) {
      if (out.size() + 1 > kDescriptionRoom) break;
      // One '?' stands for one bad byte, and decoding resumes at the next.
      out += '?';
      ++s;
      --left;
      continue;
    }
    // A character goes in whole or not at all: after 254 bytes a two-byte one would make 256, so
    // the text ends at 254.
    if (out.size() + n > kDescriptionRoom) break;
    out.append(reinterpret_cast<const char*>(s), n);
    s += n;
    left -= n;
  }
  return out;
}

void ReportError(const sdbus::MethodCall& call, ReportingClass cls, const char* description, bool registered) {
  try {
    auto reply = call.createErrorReply(sdbus::Error(error_name::kException, BusText(description)));
    reply << std::string(registered ? ProgId(cls) : "");
    reply.send();
  } catch (...) {
  }
}

void SendError(const sdbus::MethodCall& call, const char* name, const std::string& message) {
  try {
    call.createErrorReply(sdbus::Error(name, BusText(message.c_str()))).send();
  } catch (...) {
  }
}

void SendReply(const sdbus::MethodReply& reply) {
  try {
    reply.send();
  } catch (...) {
  }
}

}  // namespace tembrel
