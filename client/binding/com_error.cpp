#include "com_error.h"

#include <cstdio>
#include <string_view>

#include "tembrel_names.h"

namespace orlenda {

ComError::ComError(uint32_t code, std::string description) : code_(code), description_(std::move(description)) {
  char head[16];
  std::snprintf(head, sizeof head, "0x%08X", unsigned(code_));
  what_ = description_.empty() ? std::string(head) : std::string(head) + " " + description_;
}

uint32_t ResultForError(const std::string& name) {
  struct Entry {
    std::string_view name;
    uint32_t code;
  };
  static constexpr Entry kTable[] = {
      {tembrel::error_name::kException, hr::kDispException},
      {"org.freedesktop.DBus.Error.NoMemory", hr::kOutOfMemory},
      {"org.freedesktop.DBus.Error.InvalidArgs", hr::kInvalidArg},
      {"org.freedesktop.DBus.Error.AccessDenied", hr::kAccessDenied},
      {"org.freedesktop.DBus.Error.UnknownObject", hr::kDisconnected},
      {"org.freedesktop.DBus.Error.UnknownInterface", hr::kNoInterface},
      {"org.freedesktop.DBus.Error.UnknownMethod", hr::kNoInterface},
      {"org.freedesktop.DBus.Error.ServiceUnknown", hr::kClassNotRegistered},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", hr::kClassNotRegistered},
      {"org.freedesktop.DBus.Error.NoReply", hr::kTimeout},
      {"org.freedesktop.DBus.Error.Timeout", hr::kTimeout},
      {"org.freedesktop.DBus.Error.TimedOut", hr::kTimeout},
      {"org.freedesktop.DBus.Error.Disconnected", hr::kServerUnavailable},
      {"org.freedesktop.DBus.Error.NoServer", hr::kServerUnavailable},
      {"org.freedesktop.DBus.Error.FileNotFound", hr::kServerUnavailable},
  };
  for (const Entry& e : kTable)
    if (e.name == name) return e.code;
  // Failed activations: org.freedesktop.DBus.Error.Spawn.*
  if (name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0) return hr::kClassNotRegistered;
  return hr::kFail;
}

}  // namespace orlenda
