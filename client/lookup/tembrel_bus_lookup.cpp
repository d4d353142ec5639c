/*
 * Decides which message bus to use for the Tembrel service and reports who owns its name there. A
 * given address is used as it is, without asking whether the service is there; otherwise the
 * session bus is tried before the system bus.
 */
#include "tembrel_bus_lookup.h"

#include <algorithm>
#include <vector>

#include "tembrel_names.h"

namespace tembrel {
namespace {
constexpr const char* kName = contract::kBusName;
}  // namespace

bool BusOffersTembrel(sdbus::IConnection& bus) {
  auto daemon = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool owned = false;
  daemon->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kName)).storeResultsTo(owned);
  if (owned) return true;
  std::vector<std::string> activatable;
  // With no running owner, a name the daemon can start on demand still counts as offered.
  daemon->callMethod("ListActivatableNames").onInterface("org.freedesktop.DBus").storeResultsTo(activatable);
  return std::find(activatable.begin(), activatable.end(), kName) != activatable.end();
}

// The owner is the connection's unique bus name; an empty string stands for a failed query.
std::string TembrelOwner(sdbus::IConnection& bus) {
  auto daemon = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::string owner;
  try {
    daemon->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kName)).storeResultsTo(owner);
  } catch (const sdbus::Error&) {
    owner.clear();  // NameHasNoOwner
  }
  return owner;
}

std::shared_ptr<sdbus::IConnection> ConnectToTembrelBus(const std::string& address) {
  if (!address.empty()) return sdbus::createSessionBusConnectionWithAddress(address);
  return FindTembrelBus(BusChoice::kEither).connection;
}

FoundBus FindTembrelBus(BusChoice choice) {
  if (choice == BusChoice::kSession) return {sdbus::createSessionBusConnection(), BusChoice::kSession};
  if (choice == BusChoice::kEither) {
    try {
      std::shared_ptr<sdbus::IConnection> session = sdbus::createSessionBusConnection();
      if (BusOffersTembrel(*session)) return {session, BusChoice::kSession};
    } catch (const sdbus::Error&) {
      // No session bus, or it does not answer: try the system bus.
    }
  }
  // The fallback is returned unprobed, so a connection here does not prove that the service is
  // present.
  return {sdbus::createSystemBusConnection(), BusChoice::kSystem};
}

}  // namespace tembrel
