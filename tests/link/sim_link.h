#pragma once
// An endpoint opened on an in-process simulator on 127.0.0.1, with the work
// areas and the error-pending text that a connection would give a command.
#include <gtest/gtest.h>

#include "gateway_commands.h"
#include "gateway_sim.h"

namespace tembrel::test {

struct SimLink {
  explicit SimLink(sim::SimConfig config = {}, int timeoutMs = 500) : sim(WithFreePort(config)) {
    EXPECT_TRUE(sim.Start()) << sim.Error();
    EXPECT_EQ(comm.Open(sim.Address().c_str(), timeoutMs), 1) << comm.ErrorText.c_str();
  }
  static sim::SimConfig WithFreePort(sim::SimConfig config) {
    config.host = "127.0.0.1";
    config.port = 0;
    return config;
  }

  sim::GatewaySim sim;
  UdpComm comm;
  FrameAreas areas{};
  ErrorText pending;
  LinkContext link{comm, areas, pending};
};

}  // namespace tembrel::test
