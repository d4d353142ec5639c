/*
 * Finds the bus that carries the Tembrel service, and watches the service's name for a change of
 * owner. Connect() probes the session bus through Offers() and falls back to the system bus.
 * WaitForOwnerToLeave() polls Owner() and needs the owner string that was read before the service
 * was told to go.
 */
#include "tembrel_bus.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "com_error.h"

namespace orlenda {

bool TembrelBus::Offers(sdbus::IConnection& bus) {
  auto daemon = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool owned = false;
  daemon->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kBusName)).storeResultsTo(owned);
  if (owned) return true;
  std::vector<std::string> activatable;
  daemon->callMethod("ListActivatableNames").onInterface("org.freedesktop.DBus").storeResultsTo(activatable);
  return std::find(activatable.begin(), activatable.end(), kBusName) != activatable.end();
}

std::string TembrelBus::Owner(sdbus::IConnection& bus) {
  auto daemon = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::string owner;
  try {
    daemon->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kBusName)).storeResultsTo(owner);
  } catch (const sdbus::Error&) {
    owner.clear();  // NameHasNoOwner
  }
  return owner;
}

bool TembrelBus::WaitForOwnerToLeave(sdbus::IConnection& bus, const std::string& owner,
                                     std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A restarted service has another unique name, so a new owner also counts as the old one
    // having left.
    if (Owner(bus) != owner) return true;
    // The deadline is tested after the query, so a zero timeout still checks once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The inner handler swallows session bus errors only; errors from a given address or from the
// system bus reach the outer one and become ComError.
std::shared_ptr<sdbus::IConnection> TembrelBus::Connect(const std::string& address) {
  try {
    if (!address.empty()) return sdbus::createSessionBusConnectionWithAddress(address);
    try {
      std::shared_ptr<sdbus::IConnection> session = sdbus::createSessionBusConnection();
      if (Offers(*session)) return session;
    } catch (const sdbus::Error&) {
      // No session bus, or it does not answer: try the system bus.
    }
    return sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    throw ComError(hr::kServerUnavailable, e.getMessage());
  }
}

}  // namespace orlenda
