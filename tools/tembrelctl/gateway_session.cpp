/*
 * Holds one run's references to the server and gateway objects and turns client library failures
 * into CtlError. OpenServer has to come first, as it sets the bus and the server object that the
 * other calls use; OpenGateway then fills comm_, which Info and State reach through Comm.
 * Connections, Statistics and Version need only OpenServer. found_ remembers which bus was used,
 * so that Failure can name it.
 */
#include "gateway_session.h"

#include "tembrel_names.h"

namespace tembrel::ctl {

namespace {

using client::ClientError;
using Kind = ClientError::Kind;

const char* BusName(BusChoice bus) { return bus == BusChoice::kSystem ? "system" : "session"; }

}  // namespace

// Keeps a reference to the options, not a copy, so they have to outlive the session.
GatewaySession::GatewaySession(const CtlOptions& options) : options_(options) {}

// The gateway's reference goes back before the server's. bus_ is declared ahead of the objects
// that use it and is therefore destroyed after them.
GatewaySession::~GatewaySession() {
  ReleaseGateway();
  server_.Reset();
}

// Picks the exit code by kind: 3 for no bus or no service, 4 for denied access, 1 for the rest.
// The text relies on found_, so that has to be set before this is called.
CtlError GatewaySession::Failure(const ClientError& e) const {
  const std::string detail = e.what();
  switch (e.GetKind()) {
    case Kind::kNoBus:
      return CtlError(kExitNoService, std::string("cannot use the ") + BusName(found_) + " bus: " + detail);
    case Kind::kNoService:
      if (options_.bus == BusChoice::kEither && found_ == BusChoice::kSystem)
        return CtlError(kExitNoService,
                        std::string(contract::kBusName) +
                            " was found neither on the session bus nor on the system bus "
                            "('tembrel -RegServer' registers it for the session bus)");
      return CtlError(kExitNoService, std::string(contract::kBusName) + " was not found on the " + BusName(found_) +
                                          " bus: " + detail);
    case Kind::kAccessDenied:
      return CtlError(kExitDenied, std::string("the ") + BusName(found_) +
                                       " bus denied access to " + contract::kBusName + ": " + detail +
                                       " (the service lets only root and the members of group tembrel call it: "
                                       "'sudo adduser $USER tembrel', then log in again)");
    default:
      return CtlError(kExitFailed, detail);
  }
}

void GatewaySession::OpenServer() {
  try {
    const client::FoundBus found = client::FindTembrelBus(options_.bus);
    found_ = found.bus;
    bus_ = found.connection;
  } catch (const sdbus::Error& e) {
    // No bus was returned, so found_ is derived from the request: kEither becomes kSystem, an
    // explicit choice stays. The error is wrapped as kNoBus to take the same path to exit code 3.
    found_ = options_.bus == BusChoice::kEither ? BusChoice::kSystem : options_.bus;
    throw Failure(ClientError(Kind::kNoBus, "connect", e.getMessage(), e.getName()));
  }
  try {
    server_ = client::ServerObject::Create(bus_);
  } catch (const ClientError& e) {
    throw Failure(e);
  }
}

void GatewaySession::OpenGateway() {
  try {
    comm_ = server_.OpenComm(options_.gateway, options_.allocation, options_.timeoutMs);
  } catch (const ClientError& e) {
    throw Failure(e);
  }
}

void GatewaySession::ReleaseGateway() {
  // Ends the watch as well, so ServerGone keeps its last answer from here on.
  departure_.reset();
  comm_.Reset();
}

void GatewaySession::WatchServerDeparture() {
  // D-Bus reports a name that has lost its owner with an empty new owner. The flag is never set
  // back. The callback captures this, which stays valid because the session cannot be copied and
  // departure_ goes with it.
  departure_ = client::WatchNameOwner(*bus_, server_.Reference().Server(), [this](const std::string& newOwner) {
    if (newOwner.empty()) serverGone_ = true;
  });
}

std::string GatewaySession::Version() {
  try {
    return client::TextAfterFirstEquals(server_.Version());
  } catch (const ClientError& e) {
    throw Failure(e);
  }
}

ConnectionInfo GatewaySession::Info() {
  return Comm([](const client::CommObject& c) { return c.Info(); });
}

int32_t GatewaySession::State() {
  return Comm([](const client::CommObject& c) { return c.QelState(); });
}

std::vector<ConnectionInfo> GatewaySession::Connections() {
  try {
    // At the server process that made this session's VekIoServer.
    return client::Manager(bus_, server_.Reference().Server()).ListConnections();
  } catch (const ClientError& e) {
    throw Failure(e);
  }
}

std::vector<client::ConnectionStatistics> GatewaySession::Statistics() {
  try {
    return client::Manager(bus_, server_.Reference().Server()).ListStatistics();
  } catch (const ClientError& e) {
    throw Failure(e);
  }
}

}  // namespace tembrel::ctl
