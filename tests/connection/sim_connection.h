#pragma once
// A connection to a simulator on loopback, made but not opened.
#include <gtest/gtest.h>

#include <memory>

#include "gateway_connection.h"
#include "loopback_sim.h"

namespace tembrel::test {

struct SimConnection {
  explicit SimConnection(sim::SimConfig config = {})
      : sim(StartLoopbackSim(std::move(config))), connection(CreateConnection(sim->Address().c_str(), nullptr)) {}
  // Opens with allocation 0x0002 and the given time-out; clears the record.
  int Open(int timeoutMs = 500) {
    int result = connection->Open(0x0002, timeoutMs);
    sim->ClearRequests();
    return result;
  }
  std::string Error() const { return connection->LastErrorText().c_str(); }

  std::unique_ptr<sim::GatewaySim> sim;
  std::unique_ptr<GatewayConnection> connection;
};

}  // namespace tembrel::test
