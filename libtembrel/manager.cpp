#include "manager.h"

#include "bus_call.h"
#include "contract_proxies.h"
#include "tembrel_names.h"

namespace tembrel::client {

Manager::Manager(std::shared_ptr<sdbus::IConnection> bus, std::string server)
    : bus_(std::move(bus)), server_(std::move(server)) {}

std::vector<ConnectionInfo> Manager::ListConnections() const {
  try {
    detail::ManagerProxy manager(*bus_, server_, contract::kRootPath);
    return detail::BusCall(&manager, "ListConnections", [](detail::ManagerProxy& m) {
      std::vector<ConnectionInfo> result;
      for (const auto& c : m.ListConnections())
        result.push_back({c.get<0>(), c.get<1>(), c.get<2>(), c.get<3>(), c.get<4>(), c.get<5>()});
      return result;
    });
  } catch (const sdbus::Error& e) {
    throw ClientError::FromBus(e, "ListConnections");
  }
}

std::vector<ConnectionStatistics> Manager::ListStatistics() const {
  try {
    detail::ManagerProxy manager(*bus_, server_, contract::kRootPath);
    return detail::BusCall(&manager, "ListStatistics", [](detail::ManagerProxy& m) {
      std::vector<ConnectionStatistics> result;
      for (auto& c : m.ListStatistics()) result.push_back({std::move(c.get<0>()), std::move(c.get<1>())});
      return result;
    });
  } catch (const sdbus::Error& e) {
    throw ClientError::FromBus(e, "ListStatistics");
  }
}

}  // namespace tembrel::client
