#pragma once
// Where clients find tembrel: its bus name on the session bus when it is
// owned or activatable there, otherwise the system bus. A given address (a
// test's private bus) is used alone; a caller may also name the bus.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tembrel::client {

enum class BusChoice { kEither, kSession, kSystem };

struct FoundBus {
  std::shared_ptr<sdbus::IConnection> connection;
  BusChoice bus = BusChoice::kSession;  // kSession or kSystem: the one connected to
};

// The bus chosen, or for kEither the session bus when it offers tembrel's
// bus name, else the system bus. A connection of the caller's own, its event
// loop not running. Throws sdbus::Error when there is no bus.
FoundBus FindTembrelBus(BusChoice choice);

// The bus at address, or (empty) FindTembrelBus(kEither)'s. Throws
// sdbus::Error when there is no bus.
std::shared_ptr<sdbus::IConnection> ConnectToTembrelBus(const std::string& address = {});

// True when tembrel's bus name is owned on that bus or can be activated there.
bool BusOffersTembrel(sdbus::IConnection& bus);

// The unique name owning tembrel's bus name there, or empty when nobody owns it.
std::string TembrelOwner(sdbus::IConnection& bus);

// Waits up to timeout for tembrel's bus name to be owned by somebody other
// than owner (or by nobody). True when that happened.
bool WaitForOwnerToLeave(sdbus::IConnection& bus, const std::string& owner, std::chrono::milliseconds timeout);

// Calls changed(newOwner) (empty: none) whenever the name's owner changes,
// while the connection is processed and the slot is kept. name: a unique name
// (it only leaves) or tembrel's bus name.
sdbus::Slot WatchNameOwner(sdbus::IConnection& bus, const std::string& name,
                           std::function<void(const std::string& newOwner)> changed);

}  // namespace tembrel::client
