#pragma once
// Where Orlenda finds tembrel: the contract's bus name on the session bus
// when it is owned or activatable there, otherwise the system bus. A given address (a
// test's private bus) is used alone.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <memory>
#include <string>

#include "tembrel_names.h"

namespace orlenda {

inline constexpr const char* kBusName = tembrel::contract::kBusName;
inline constexpr const char* kServerClassPath = tembrel::contract::kVekIoServerPath;
inline constexpr const char* kClassFactoryInterface = tembrel::iface::kClassFactory;
inline constexpr const char* kServerInterface = tembrel::iface::kVekIoServer;
inline constexpr const char* kCommInterface = tembrel::iface::kVekIoComm;

class TembrelBus {
 public:
  // A connection of this client's own, with no event loop: calls are made on
  // the calling thread. Throws ComError (server unavailable) when there is no bus.
  static std::shared_ptr<sdbus::IConnection> Connect(const std::string& address = {});

  // True when the name is owned on that bus or can be activated there.
  static bool Offers(sdbus::IConnection& bus);

  // The unique name owning the bus name, or empty when nobody owns it.
  static std::string Owner(sdbus::IConnection& bus);

  // Waits up to timeout for the name to be owned by somebody other than owner
  // (or by nobody). True when that happened.
  static bool WaitForOwnerToLeave(sdbus::IConnection& bus, const std::string& owner,
                                  std::chrono::milliseconds timeout);
};

}  // namespace orlenda
