#pragma once
// A connection to an in-process simulator on 127.0.0.1, made but not opened.
#include <gtest/gtest.h>

#include <memory>

#include "gateway_connection.h"
#include "gateway_sim.h"

namespace tembrel::test {

struct SimConnection {
  explicit SimConnection(sim::SimConfig config = {}) : sim(Loopback(config)) {
    EXPECT_TRUE(sim.Start()) << sim.Error();
    connection = CreateConnection(sim.Address().c_str(), nullptr);
  }
  static sim::SimConfig Loopback(sim::SimConfig config) {
    config.host = "127.0.0.1";
    config.port = 0;
    return config;
  }
  // Opens with allocation 0x0002 and the given time-out; clears the record.
  int Open(int timeoutMs = 500) {
    int result = connection->Open(0x0002, timeoutMs);
    sim.ClearRequests();
    return result;
  }
  void Fault(sim::FaultKind kind, int command = -1, int count = 1, int delayMs = 0) {
    sim::Fault fault;
    fault.kind = kind;
    fault.command = command;
    fault.count = count;
    fault.delayMs = delayMs;
    sim.AddFault(fault);
  }
  std::string Error() const { return connection->LastErrorText().c_str(); }

  sim::GatewaySim sim;
  std::unique_ptr<GatewayConnection> connection;
};

}  // namespace tembrel::test
