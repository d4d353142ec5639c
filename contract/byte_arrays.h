#pragma once
// Byte arrays ("ay") into and out of a message in one piece. sdbus-c++ 1.2
// moves a vector one element at a time, a call into sd-bus for each byte:
// for a 512-point image that cost more than the rest of the call.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "raw_message.h"

namespace tembrel {

inline void AppendBytes(sdbus::Message& message, const std::vector<uint8_t>& bytes) {
  const int r = sd_bus_message_append_array(detail::MessageAccess::Raw(message), 'y', bytes.data(), bytes.size());
  if (r < 0) throw sdbus::createError(-r, "Failed to serialize a byte array");
}

// Replaces bytes with the next argument, which must be a byte array.
inline void ReadBytes(sdbus::Message& message, std::vector<uint8_t>& bytes) {
  const void* data = nullptr;
  size_t size = 0;
  const int r = sd_bus_message_read_array(detail::MessageAccess::Raw(message), 'y', &data, &size);
  if (r <= 0) throw sdbus::createError(r < 0 ? -r : EBADMSG, "Failed to deserialize a byte array");
  const auto* begin = static_cast<const uint8_t*>(data);
  bytes.assign(begin, begin + size);
}

}  // namespace tembrel
