#pragma once
// The one error of the client library: what happened (the kind), the D-Bus
// error name and the server's description and source when a reply carried
// them, and the member that failed. Each program maps the kind to its own
// convention (exit codes, result codes, log lines).
#include <sdbus-c++/sdbus-c++.h>

#include <stdexcept>
#include <string>

namespace tembrel::client {

class ClientError : public std::runtime_error {
 public:
  enum class Kind {
    kFailed,         // the server's "Failed ..." description (Error.Exception)
    kNoService,      // tembrel neither runs nor can be started on the bus
    kNoBus,          // no bus, or the connection to it ended
    kAccessDenied,   // the bus policy, or an object this caller holds no reference to
    kBadArguments,   // a missing argument or a null reference
    kObjectGone,     // the object no longer exists
    kNoInterface,    // the object does not offer the interface or member
    kTimeout,        // no reply in time
    kOutOfMemory,
    kNoObject,       // a call on an empty holder: nothing was sent
    kOther,
  };

  ClientError(Kind kind, std::string member, std::string description, std::string name = {},
              std::string source = {});

  // A D-Bus error reply (or sdbus-c++'s own error) of a call to member.
  static ClientError FromBus(const sdbus::Error& e, std::string member, std::string source = {});
  // The kind for a D-Bus error name.
  static Kind KindOf(const std::string& errorName);

  Kind GetKind() const { return kind_; }
  const std::string& Member() const { return member_; }            // e.g. "OpenComm"
  const std::string& Description() const { return description_; }  // may be empty
  const std::string& Name() const { return name_; }                // the D-Bus error name, if any
  const std::string& Source() const { return source_; }            // the reporting class's ProgID, if any

 private:
  Kind kind_;
  std::string member_;
  std::string description_;
  std::string name_;
  std::string source_;
};

}  // namespace tembrel::client
