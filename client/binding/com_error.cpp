/*
 * Maps the client library's error kinds to result codes and builds the exception carrying them.
 * D-Bus error names take the same path: KindOf first, then ResultForKind.
 */
#include "com_error.h"

#include <cstdio>

namespace orlenda {

ComError::ComError(uint32_t code, std::string description) : code_(code), description_(std::move(description)) {
  char head[16];
  std::snprintf(head, sizeof head, "0x%08X", unsigned(code_));
  // The text is stored because what() returns a pointer into it; a kTimeout with "late" reads
  // "0x8001011F late".
  what_ = description_.empty() ? std::string(head) : std::string(head) + " " + description_;
}

ComError::ComError(const tembrel::client::ClientError& e) : ComError(ResultForKind(e.GetKind()), e.Description()) {}

uint32_t ResultForKind(tembrel::client::ClientError::Kind kind) {
  using Kind = tembrel::client::ClientError::Kind;
  switch (kind) {
    case Kind::kFailed: return hr::kDispException;
    case Kind::kNoService: return hr::kClassNotRegistered;
    case Kind::kNoBus: return hr::kServerUnavailable;
    case Kind::kAccessDenied: return hr::kAccessDenied;
    case Kind::kBadArguments: return hr::kInvalidArg;
    case Kind::kObjectGone: return hr::kDisconnected;
    case Kind::kNoInterface: return hr::kNoInterface;
    case Kind::kTimeout: return hr::kTimeout;
    case Kind::kOutOfMemory: return hr::kOutOfMemory;
    case Kind::kNoObject: return hr::kPointer;
    case Kind::kOther: return hr::kFail;
  }
  // A value the switch does not list counts as a plain failure.
  return hr::kFail;
}

uint32_t ResultForError(const std::string& name) {
  return ResultForKind(tembrel::client::ClientError::KindOf(name));
}

}  // namespace orlenda
