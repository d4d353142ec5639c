/*
 * Turns a failed call into one exception that carries a kind, the member and whatever text the bus
 * gave. FromBus takes the name and message out of an sdbus::Error and has KindOf sort the name
 * into a kind; callers that never got a bus error use the constructor with a kind of their own.
 * The text of what() is chosen once, at construction.
 */
#include "client_error.h"

#include <string_view>

#include "tembrel_names.h"

namespace tembrel::client {

namespace {

// what(): the description, else the error name, else the member.
std::string Text(const std::string& member, const std::string& description, const std::string& name) {
  // The member is the last resort: an error made with only a kind and "OpenComm" has what()
  // "OpenComm".
  if (!description.empty()) return description;
  if (!name.empty()) return name;
  return member;
}

}  // namespace

// The base class is initialised before the members, so Text reads the strings before they are
// moved from. The parameters must not be moved in the base initialiser.
ClientError::ClientError(Kind kind, std::string member, std::string description, std::string name,
                         std::string source)
    : std::runtime_error(Text(member, description, name)),
      kind_(kind),
      member_(std::move(member)),
      description_(std::move(description)),
      name_(std::move(name)),
      source_(std::move(source)) {}

// The sdbus message becomes the description, so it is also what() unless it is empty.
ClientError ClientError::FromBus(const sdbus::Error& e, std::string member, std::string source) {
  return ClientError(KindOf(e.getName()), std::move(member), e.getMessage(), e.getName(), std::move(source));
}

ClientError::Kind ClientError::KindOf(const std::string& name) {
  struct Entry {
    std::string_view name;
    Kind kind;
  };
  // Several names share a kind where the caller's answer is the same, such as the three timeouts.
  // kNoObject has no entry: it stands for a call that was never sent, so no bus name leads to it.
  static constexpr Entry kTable[] = {
      {error_name::kException, Kind::kFailed},
      {"org.freedesktop.DBus.Error.NoMemory", Kind::kOutOfMemory},
      {"org.freedesktop.DBus.Error.InvalidArgs", Kind::kBadArguments},
      {"org.freedesktop.DBus.Error.AccessDenied", Kind::kAccessDenied},
      {"org.freedesktop.DBus.Error.UnknownObject", Kind::kObjectGone},
      {"org.freedesktop.DBus.Error.UnknownInterface", Kind::kNoInterface},
      {"org.freedesktop.DBus.Error.UnknownMethod", Kind::kNoInterface},
      {"org.freedesktop.DBus.Error.ServiceUnknown", Kind::kNoService},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", Kind::kNoService},
      {"org.freedesktop.DBus.Error.NoReply", Kind::kTimeout},
      {"org.freedesktop.DBus.Error.Timeout", Kind::kTimeout},
      {"org.freedesktop.DBus.Error.TimedOut", Kind::kTimeout},
      {"org.freedesktop.DBus.Error.Disconnected", Kind::kNoBus},
      {"org.freedesktop.DBus.Error.NoServer", Kind::kNoBus},
      {"org.freedesktop.DBus.Error.FileNotFound", Kind::kNoBus},
  };
  // Full names are compared first, then the Spawn prefix:
  // org.freedesktop.DBus.Error.Spawn.ChildExited is not in the table and becomes kNoService.
  for (const Entry& e : kTable)
    if (e.name == name) return e.kind;
  // Failed activations: org.freedesktop.DBus.Error.Spawn.*
  if (name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0) return Kind::kNoService;
  // Any name not matched above ends here; the name itself stays readable through Name().
  return Kind::kOther;
}

}  // namespace tembrel::client
