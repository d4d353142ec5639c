#pragma once
// The server as a whole (/io/qel/Tembrel1, the Manager interface): needs
// no reference and waits for no gateway.
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>
#include <vector>

#include "image_types.h"

namespace tembrel::client {

class Manager {
 public:
  // At server: a unique name (the process that made the caller's objects)
  // or tembrel's bus name.
  Manager(std::shared_ptr<sdbus::IConnection> bus, std::string server);

  // ListConnections: every open connection. Throws ClientError.
  std::vector<ConnectionInfo> ListConnections() const;
  // ListStatistics: every open connection's link-health counters.
  std::vector<ConnectionStatistics> ListStatistics() const;

 private:
  std::shared_ptr<sdbus::IConnection> bus_;
  std::string server_;
};

}  // namespace tembrel::client
