#pragma once
// A rig ready for calls: its simulators (counting inputs), one client per
// gateway on tembrel's bus, and each client's comm object for its gateway.
#include <memory>
#include <string>
#include <vector>

#include "checked_gateway.h"
#include "net_rig.h"

namespace tembrel::test {

class NetScene {
 public:
  // A running gateway of 64 points whose inputs count the ReadIo answered.
  static sim::SimConfig CountingGateway();

  NetScene(int gateways, int timeoutMs);
  NetScene(const NetScene&) = delete;
  NetScene& operator=(const NetScene&) = delete;

  // Empty when everything came up, else what did not.
  std::string Problem() const;

  NetRig& Rig() { return rig_; }
  sim::GatewaySim& Sim(int i = 0) { return *sims_[size_t(i)]; }
  Client& ClientOf(int i = 0) { return *clients_[size_t(i)]; }
  const std::string& ServerOf(int i = 0) const { return servers_[size_t(i)]; }
  CheckedGateway& Link(int i = 0) { return *links_[size_t(i)]; }

 private:
  NetRig rig_;
  std::vector<std::unique_ptr<sim::GatewaySim>> sims_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::string> servers_;
  std::vector<std::unique_ptr<CheckedGateway>> links_;
};

}  // namespace tembrel::test
