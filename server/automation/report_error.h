#pragma once
// The error convention on the bus: a failing member replies the contract's
// error_name::kException with two strings, the description and the source
// (the reporting class's ProgID, empty when the server is not registered).
// Also the other error replies the server gives.
#include <sdbus-c++/sdbus-c++.h>

#include <string>

#include "tembrel_names.h"

namespace tembrel {

namespace error_name {
constexpr const char* kNoMemory = "org.freedesktop.DBus.Error.NoMemory";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
}  // namespace error_name

enum class ReportingClass { kVekIoServer, kVekIoComm };

const char* ProgId(ReportingClass cls);

// Narrow text as a D-Bus string: cut at 255 bytes on a character boundary,
// bytes that are not UTF-8 shown as '?'.
std::string BusText(const char* narrow);

// Sends the error reply of the convention for a failing member. Never throws:
// a reply that cannot be sent is dropped (the caller has gone).
void ReportError(const sdbus::MethodCall& call, ReportingClass cls, const char* description, bool registered);

// Sends an error reply with the name and a one-string body.
void SendError(const sdbus::MethodCall& call, const char* name, const std::string& message);

// Sends a finished reply; never throws.
void SendReply(const sdbus::MethodReply& reply);

}  // namespace tembrel
