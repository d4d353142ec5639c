/*
 * Asks the bus driver, org.freedesktop.DBus, who owns tembrel's name and uses the answers to pick
 * a bus or to notice an owner leaving. FindTembrelBus tries the session bus through
 * BusOffersTembrel and falls back to the system bus; ConnectToTembrelBus adds the case of a given
 * address. WaitForOwnerToLeave polls TembrelOwner, while WatchNameOwner relies on the driver's
 * signal and so needs a connection that is being processed.
 */
#include "bus_lookup.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "tembrel_names.h"

namespace tembrel::client {

namespace {

constexpr const char* kName = contract::kBusName;
constexpr const char* kDriver = "org.freedesktop.DBus";
constexpr const char* kDriverPath = "/org/freedesktop/DBus";

}  // namespace

bool BusOffersTembrel(sdbus::IConnection& bus) {
  auto daemon = sdbus::createProxy(bus, kDriver, kDriverPath);
  bool owned = false;
  // Asking the driver about the name does not start the service, unlike a call sent to the name
  // itself.
  daemon->callMethod("NameHasOwner").onInterface(kDriver).withArguments(std::string(kName)).storeResultsTo(owned);
  if (owned) return true;
  std::vector<std::string> activatable;
  // A name without an owner still counts if the bus can start it on the first call.
  daemon->callMethod("ListActivatableNames").onInterface(kDriver).storeResultsTo(activatable);
  return std::find(activatable.begin(), activatable.end(), kName) != activatable.end();
}

std::string TembrelOwner(sdbus::IConnection& bus) {
  auto daemon = sdbus::createProxy(bus, kDriver, kDriverPath);
  std::string owner;
  try {
    daemon->callMethod("GetNameOwner").onInterface(kDriver).withArguments(std::string(kName)).storeResultsTo(owner);
  } catch (const sdbus::Error&) {
    owner.clear();  // NameHasNoOwner
  }
  return owner;
}

bool WaitForOwnerToLeave(sdbus::IConnection& bus, const std::string& owner, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the clock, so a timeout of 0 still checks once. No owner reads as an empty
    // string, which differs from any unique name and counts as having left.
    if (TembrelOwner(bus) != owner) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a poll of the bus driver, not a test's wait
  }
}

std::shared_ptr<sdbus::IConnection> ConnectToTembrelBus(const std::string& address) {
  // A given address is connected to without asking whether tembrel is offered there.
  if (!address.empty()) return sdbus::createSessionBusConnectionWithAddress(address);
  return FindTembrelBus(BusChoice::kEither).connection;
}

FoundBus FindTembrelBus(BusChoice choice) {
  if (choice == BusChoice::kSession) return {sdbus::createSessionBusConnection(), BusChoice::kSession};
  if (choice == BusChoice::kEither) {
    try {
      std::shared_ptr<sdbus::IConnection> session = sdbus::createSessionBusConnection();
      // When tembrel is not offered, session goes out of scope here and its connection is dropped
      // before the system bus is tried.
      if (BusOffersTembrel(*session)) return {session, BusChoice::kSession};
    } catch (const sdbus::Error&) {
      // No session bus, or it does not answer: try the system bus.
    }
  }
  return {sdbus::createSystemBusConnection(), BusChoice::kSystem};
}

sdbus::Slot WatchNameOwner(sdbus::IConnection& bus, const std::string& name,
                           std::function<void(const std::string& newOwner)> changed) {
  // arg0 makes the bus filter on the name, so changes of other names don't reach the handler.
  return bus.addMatch(std::string("type='signal',sender='") + kDriver + "',interface='" + kDriver +
                          "',member='NameOwnerChanged',arg0='" + name + "'",
                      [changed = std::move(changed)](sdbus::Message& m) {
                        std::string owned, oldOwner, newOwner;
                        // The signal carries name, old owner and new owner, in that order; the
                        // first two must be read to get to the third.
                        m >> owned >> oldOwner >> newOwner;
                        changed(newOwner);
                      });
}

}  // namespace tembrel::client
