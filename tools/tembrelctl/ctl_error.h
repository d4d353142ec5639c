#pragma once
// A failure that ends tembrelctl: its exit code and the message for the user.
#include <stdexcept>
#include <string>

namespace tembrel::ctl {

// The exit codes, stable for scripts (the manual page lists them).
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,     // the gateway or the server reported a failure
  kExitUsage = 2,      // bad command line; nothing was sent
  kExitNoService = 3,  // no service found, or the bus refused the connection
  kExitDenied = 4,     // the bus policy denied access
  kExitIdle = 5,       // watch ended by --idle-timeout
};

class CtlError : public std::runtime_error {
 public:
  CtlError(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ExitCode Code() const { return code_; }

 private:
  ExitCode code_;
};

inline CtlError UsageError(const std::string& message) { return CtlError(kExitUsage, message); }

}  // namespace tembrel::ctl
