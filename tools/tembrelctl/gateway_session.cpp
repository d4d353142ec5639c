#include "gateway_session.h"

#include "tembrel_names.h"

namespace tembrel::ctl {

namespace {

using orlenda::ComError;
namespace hr = orlenda::hr;

const char* BusName(BusChoice bus) { return bus == BusChoice::kSystem ? "system" : "session"; }

}  // namespace

GatewaySession::GatewaySession(const CtlOptions& options) : options_(options) {}

GatewaySession::~GatewaySession() {
  ReleaseGateway();
  server_.reset();
}

CtlError GatewaySession::Failure(const ComError& e) const {
  const std::string detail = e.Description().empty() ? e.what() : e.Description();
  switch (e.Code()) {
    case hr::kServerUnavailable:
      return CtlError(kExitNoService, std::string("cannot use the ") + BusName(found_) + " bus: " + detail);
    case hr::kClassNotRegistered:
      if (options_.bus == BusChoice::kEither && found_ == BusChoice::kSystem)
        return CtlError(kExitNoService,
                        std::string(contract::kBusName) +
                            " was found neither on the session bus nor on the system bus "
                            "('tembrel -RegServer' registers it for the session bus)");
      return CtlError(kExitNoService, std::string(contract::kBusName) + " was not found on the " + BusName(found_) +
                                          " bus: " + detail);
    case hr::kAccessDenied:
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
    const FoundBus found = FindTembrelBus(options_.bus);
    found_ = found.bus;
    bus_ = found.connection;
  } catch (const sdbus::Error& e) {
    found_ = options_.bus == BusChoice::kEither ? BusChoice::kSystem : options_.bus;
    throw Failure(ComError(hr::kServerUnavailable, e.getMessage()));
  }
  server_ = std::make_unique<orlenda::IoServerClient>(bus_);
  if (server_->Create() != 0) throw Failure(server_->LastError());
}

void GatewaySession::OpenGateway() {
  comm_ = server_->OpenComm(options_.gateway, options_.allocation, uint32_t(options_.timeoutMs));
  if (comm_.Empty()) throw Failure(server_->LastError());
  try {
    image_ = std::make_unique<ImageProxy>(*bus_, comm_.Server(), comm_.Path());
  } catch (const sdbus::Error& e) {
    throw Failure(ComError(orlenda::ResultForError(e.getName()), e.getMessage()));
  }
}

void GatewaySession::ReleaseGateway() {
  departure_.reset();
  image_.reset();
  comm_.Reset();
}

void GatewaySession::WatchServerDeparture() {
  const std::string server = server_->Server().Ref().Server();
  departure_ = bus_->addMatch(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='" + server + "'",
      [this](sdbus::Message& m) {
        std::string name, oldOwner, newOwner;
        m >> name >> oldOwner >> newOwner;
        if (newOwner.empty()) serverGone_ = true;
      });
}

std::string GatewaySession::Version() {
  try {
    return server_->GetVersionText();
  } catch (const ComError& e) {
    throw Failure(e);
  }
}

ConnectionInfo GatewaySession::Info() {
  const auto [address, allocation, ioCount, holders, subscribers, sequence] =
      OnImage([](ImageProxy& p) { return p.Info(); });
  return {address, allocation, ioCount, holders, subscribers, sequence};
}

int32_t GatewaySession::State() {
  return Comm([](orlenda::ObjectProxy& p) { return p.get_QelState(); });
}

std::vector<ConnectionInfo> GatewaySession::Connections() {
  class ManagerProxy : public sdbus::ProxyInterfaces<io::qel::Tembrel1::Manager_proxy> {
   public:
    ManagerProxy(sdbus::IConnection& bus, std::string destination)
        : ProxyInterfaces(bus, std::move(destination), contract::kRootPath) {
      registerProxy();
    }
    ~ManagerProxy() { unregisterProxy(); }
  };
  try {
    // At the server process that made this session's VekIoServer.
    ManagerProxy manager(*bus_, server_->Server().Ref().Server());
    const auto list = orlenda::CallServer(&manager, [](ManagerProxy& m) { return m.ListConnections(); });
    std::vector<ConnectionInfo> result;
    for (const auto& c : list)
      result.push_back({c.get<0>(), c.get<1>(), c.get<2>(), c.get<3>(), c.get<4>(), c.get<5>()});
    return result;
  } catch (const ComError& e) {
    throw Failure(e);
  } catch (const sdbus::Error& e) {
    throw Failure(ComError(orlenda::ResultForError(e.getName()), e.getMessage()));
  }
}

}  // namespace tembrel::ctl
