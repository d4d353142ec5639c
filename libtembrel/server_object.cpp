#include "server_object.h"

#include <algorithm>
#include <chrono>

#include "bus_call.h"
#include "bus_lookup.h"
#include "contract_proxies.h"
#include "tembrel_names.h"

namespace tembrel::client {

using detail::BusCall;
using detail::InstanceProxy;

namespace {

// sd-bus gives a call 25 s by default. A gateway call can take several
// exchanges, each bounded by the connection's time-out (OpenComm up to six
// and a Stop on failure, a recovering refresh five), so the bus must wait
// longer than those before it calls the server silent.
void CoverTimeout(sdbus::IConnection& bus, int32_t timeoutMs) {
  using namespace std::chrono;
  const auto needed = milliseconds(uint64_t(std::max(timeoutMs, 0)) * 8) + seconds(5);
  const uint64_t neededUs = uint64_t(duration_cast<microseconds>(needed).count());
  if (neededUs > bus.getMethodCallTimeout()) bus.setMethodCallTimeout(neededUs);
}

// One CreateInstance: the new object, held at the process that answered.
ObjectReference CreateInstance(const std::shared_ptr<sdbus::IConnection>& bus) {
  detail::FactoryProxy factory(*bus, contract::kBusName, contract::kVekIoServerPath);
  const auto [server, path] = BusCall(&factory, "CreateInstance", [](detail::FactoryProxy& f) {
    auto reply = f.Raw().callMethod(f.Raw().createMethodCall(iface::kClassFactory, "CreateInstance"));
    sdbus::ObjectPath made;
    reply >> made;
    return std::make_pair(reply.getSender(), std::string(made));
  });
  return ObjectReference(bus, server, path);
}

}  // namespace

ServerObject ServerObject::Create(std::shared_ptr<sdbus::IConnection> bus) {
  const std::string servedBy = TembrelOwner(*bus);  // who served when the first attempt began
  for (int attempt = 0;; ++attempt) {
    try {
      ObjectReference made = CreateInstance(bus);
      // Nothing stands for OleRun: the object runs once it exists.
      if (!made.QueryInterface(iface::kVekIoServer))
        throw ClientError(ClientError::Kind::kNoInterface, "QueryInterface",
                          std::string("the object offers no ") + iface::kVekIoServer);
      return ServerObject(std::move(made));
    } catch (const ClientError& e) {
      // The bus policy's refusal is final, and so is a server that answered no.
      const auto kind = e.GetKind();
      if (attempt > 0 || kind == ClientError::Kind::kAccessDenied || kind == ClientError::Kind::kNoInterface ||
          kind == ClientError::Kind::kNoBus)
        throw;
      if (!servedBy.empty() && TembrelOwner(*bus) == servedBy &&
          !WaitForOwnerToLeave(*bus, servedBy, std::chrono::seconds(2)))
        throw;  // still on the bus: it meant its refusal
    }
  }
}

std::string ServerObject::Version() const {
  return BusCall(ref_.Proxy(), "get_Version", [](InstanceProxy& p) { return p.get_Version(); });
}

CommObject ServerObject::OpenComm(const std::string& address, const std::string& allocation, int32_t timeoutMs,
                                  std::string* written) const {
  const std::string path = BusCall(ref_.Proxy(), "OpenComm", [&](InstanceProxy& p) {
    CoverTimeout(*ref_.Bus(), timeoutMs);
    auto [back, comm] = p.OpenComm(address, allocation, timeoutMs);
    if (written) *written = std::move(back);
    return std::string(comm);
  });
  return CommObject(ObjectReference(ref_.Bus(), ref_.Server(), path));
}

std::string TextAfterFirstEquals(const std::string& text) {
  const size_t equals = text.find('=');
  return equals == std::string::npos ? std::string() : text.substr(equals + 1);
}

}  // namespace tembrel::client
