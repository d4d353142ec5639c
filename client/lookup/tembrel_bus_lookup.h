#pragma once
// Where clients find tembrel: its bus name on the session bus when it is
// owned or activatable there, otherwise the system bus. A given address (a
// test's private bus) is used alone; a caller may also name the bus. Shared
// by Orlenda, tembrel-mqtt and tembrelctl.
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>

namespace tembrel {

// A connection of the caller's own, its event loop not running. Throws
// sdbus::Error when there is no bus.
std::shared_ptr<sdbus::IConnection> ConnectToTembrelBus(const std::string& address = {});

enum class BusChoice { kEither, kSession, kSystem };

struct FoundBus {
  std::shared_ptr<sdbus::IConnection> connection;
  BusChoice bus = BusChoice::kSession;  // kSession or kSystem: the one connected to
};

// The bus chosen, or for kEither the session bus when it offers
// tembrel's bus name, else the system bus. Throws sdbus::Error when there is no bus.
FoundBus FindTembrelBus(BusChoice choice);

// True when tembrel's bus name is owned on that bus or can be activated there.
bool BusOffersTembrel(sdbus::IConnection& bus);

// The unique name owning tembrel's bus name there, or empty when nobody owns it.
std::string TembrelOwner(sdbus::IConnection& bus);

}  // namespace tembrel
