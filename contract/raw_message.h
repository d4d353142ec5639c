#pragma once
// The sd-bus message inside sdbus-c++'s wrapper, for the few replies and
// arguments built or read with sd-bus directly where sdbus-c++ 1.2's
// element-by-element path costs too much.
#include <systemd/sd-bus.h>

#include <sdbus-c++/sdbus-c++.h>

namespace tembrel::detail {

// A protected member reached through a pointer to member formed in a derived class.
struct MessageAccess : sdbus::Message {
  static sd_bus_message* Raw(sdbus::Message& message) {
    return static_cast<sd_bus_message*>(message.*(&MessageAccess::msg_));
  }
};

}  // namespace tembrel::detail
