#pragma once
// The error the typed wrappers raise for a failed server call: the result code
// the call stands for and the server's description (empty when the reply
// carried none). The client library's ClientError, in the automation
// convention.
#include <cstdint>
#include <exception>
#include <string>

#include "client_error.h"

namespace orlenda {

namespace hr {
inline constexpr uint32_t kDispException = 0x80020009;  // the contract's Error.Exception
inline constexpr uint32_t kPointer = 0x80004003;        // a call on an empty reference
inline constexpr uint32_t kOutOfMemory = 0x8007000E;
inline constexpr uint32_t kInvalidArg = 0x80070057;
inline constexpr uint32_t kAccessDenied = 0x80070005;
inline constexpr uint32_t kNoInterface = 0x80004002;
inline constexpr uint32_t kDisconnected = 0x80010108;      // RPC_E_DISCONNECTED: the object is gone
inline constexpr uint32_t kClassNotRegistered = 0x80040154;
inline constexpr uint32_t kServerUnavailable = 0x800706BA;  // no bus, or the bus went away
inline constexpr uint32_t kTimeout = 0x8001011F;            // RPC_E_TIMEOUT: no reply in time
inline constexpr uint32_t kFail = 0x80004005;
}  // namespace hr

class ComError : public std::exception {
 public:
  explicit ComError(uint32_t code, std::string description = {});
  // The library's error as its result code and description.
  explicit ComError(const tembrel::client::ClientError& e);

  uint32_t Code() const { return code_; }
  const std::string& Description() const { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  uint32_t code_;
  std::string description_;
  std::string what_;
};

// The result code for what the library says happened.
uint32_t ResultForKind(tembrel::client::ClientError::Kind kind);
// The result code for a D-Bus error name.
uint32_t ResultForError(const std::string& name);

// One library call: a ClientError raised as ComError.
template <class F>
auto Com(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const tembrel::client::ClientError& e) {
    throw ComError(e);
  }
}

}  // namespace orlenda
