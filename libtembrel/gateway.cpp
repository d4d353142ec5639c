/*
 * Opens a gateway by creating the server object and then opening the Comm object through it, and
 * gives both references back in the reverse order.
 */
#include "gateway.h"

#include "manager.h"

namespace tembrel::client {

Gateway::Gateway(std::shared_ptr<sdbus::IConnection> bus, const GatewayOptions& options)
    : server_(ServerObject::Create(std::move(bus))) {
  comm_ = server_.OpenComm(options.address, options.allocation, options.timeoutMs, &allocation_);
  // The Comm object keeps what it needs of the server's objects alive.
  if (!options.keepServer) server_.Reset();
}

Gateway::~Gateway() { Release(); }

std::string Gateway::Version() const { return TextAfterFirstEquals(server_.Version()); }

std::vector<ConnectionInfo> Gateway::Connections() const {
  return Manager(comm_.Reference().Bus(), comm_.Reference().Server()).ListConnections();
}

// After a move both members are empty, so the moved-from gateway's destructor sends nothing.
void Gateway::Release() noexcept {
  comm_.Reset();
  server_.Reset();
}

}  // namespace tembrel::client
