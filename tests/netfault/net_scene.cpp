/*
 * Brings up a rig, then the simulators, then a client and a checked link per gateway, all on one
 * bus; a failure in the rig stops it early and Problem() tells why.
 */
#include "net_scene.h"

#include "loopback_sim.h"

namespace tembrel::test {

sim::SimConfig NetScene::CountingGateway() {
  sim::SimConfig config = RunningGateway(64);
  config.pattern = sim::InputPattern::kCounter;
  config.recordLimit = 1000;
  return config;
}

NetScene::NetScene(int gateways, int timeoutMs) : rig_(gateways) {
  if (!rig_.Ok()) return;
  for (int i = 0; i < gateways; ++i) sims_.push_back(rig_.StartSim(i, CountingGateway()));
  // StartSim gives null on failure, so this check must come before the loop below dereferences
  // sims_.
  if (!rig_.Ok()) return;
  for (int i = 0; i < gateways; ++i) {
    clients_.push_back(std::make_unique<Client>(rig_.Tembrel().Address()));
    servers_.push_back(clients_.back()->Create(kServerClass));
    links_.push_back(
        std::make_unique<CheckedGateway>(*clients_.back(), servers_.back(), rig_.GatewayAddress(i), timeoutMs, *sims_[size_t(i)]));
  }
}

std::string NetScene::Problem() const {
  if (!rig_.Ok()) return rig_.Error();
  for (const auto& l : links_)
    if (!l->Opened()) return "OpenComm failed: " + l->OpenError();
  return {};
}

}  // namespace tembrel::test
