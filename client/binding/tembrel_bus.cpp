/*
 * Forwards bus lookups to the shared tembrel functions, turning a failed connect into ComError,
 * and polls for a change of the name's owner.
 */
#include "tembrel_bus.h"

#include <thread>

#include "com_error.h"
#include "tembrel_bus_lookup.h"

namespace orlenda {

bool TembrelBus::Offers(sdbus::IConnection& bus) { return tembrel::BusOffersTembrel(bus); }

std::string TembrelBus::Owner(sdbus::IConnection& bus) { return tembrel::TembrelOwner(bus); }

bool TembrelBus::WaitForOwnerToLeave(sdbus::IConnection& bus, const std::string& owner,
                                     std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so even a zero timeout looks once. An empty owner name also
    // counts as a change.
    if (Owner(bus) != owner) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::shared_ptr<sdbus::IConnection> TembrelBus::Connect(const std::string& address) {
  try {
    return tembrel::ConnectToTembrelBus(address);
  } catch (const sdbus::Error& e) {
    throw ComError(hr::kServerUnavailable, e.getMessage());
  }
}

}  // namespace orlenda
